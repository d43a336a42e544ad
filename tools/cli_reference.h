#pragma once
// The karbex command line as data: every command with its options and arguments, as
// --help shows them. The build turns it into the bash completion and the option lists of
// karbex(1) (packaging/cli_docs.py), so that neither can name an option --help lacks.

#include <iosfwd>

namespace CLI {
class App;
}

namespace tools {

// The hidden top-level flag that prints the reference and exits.
inline constexpr const char* kDumpOptionsFlag = "--dump-options";

// One JSON object: {"program", "commands": [{"name", "description", "options": [{"names",
// "value", "description", "default", "required", "positional", "many"}]}]}. Options are in
// their order of definition; the help flag is among them.
void DumpOptions(const CLI::App& app, std::ostream& out);

}  // namespace tools
