#pragma once
// Subcommands of the karbex tool register themselves here at start-up, one group per
// source file, so that each group lives beside nothing but its own code.
//
// A subcommand's callback reports failure by throwing CLI::RuntimeError(exitCode)
// after printing its one-line error to stderr.

namespace CLI {
class App;
}

namespace tools {

using TAddCommands = void (*)(CLI::App& app);

// Define one at namespace scope in a command file: static TCommandGroup g(AddMine);
struct TCommandGroup {
  explicit TCommandGroup(TAddCommands add);
};

}  // namespace tools
