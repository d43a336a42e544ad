#pragma once
// How the data-file commands of karbex fail: one line on stderr, "karbex: " and the
// message, then CLI::RuntimeError with the exit code, which main turns into the status.

#include <CLI/CLI.hpp>

#include <exception>
#include <string>

namespace tools {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUnreadable = 2;
inline constexpr int kExitUsage = 2;

[[noreturn]] void Fail(const std::string& message, int exitCode = kExitFailure);
// A malformed argument, found after parsing: "karbex COMMAND: message; try 'karbex COMMAND
// --help'" on stderr and exit 2, like the usage errors the parser finds itself.
[[noreturn]] void FailUsage(const std::string& command, const std::string& message);

// The container's own message, kept as it is, with the data file it is about in front
// (unless it names a file itself) and, for a file that cannot be opened, the system's
// reason after it.
std::string Explain(const std::string& dataFile, const std::string& message);

// Runs body; a failure becomes one explained line on stderr and the given exit code.
template <typename Body>
void Guarded(const std::string& dataFile, int exitCode, Body body) {
  try {
    body();
  } catch (const CLI::RuntimeError&) {
    throw;
  } catch (const std::exception& e) {
    Fail(Explain(dataFile, e.what()), exitCode);
  }
}

}  // namespace tools
