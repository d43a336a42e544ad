// karbex: the administrator's command-line tool.
#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "karbex_version.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "tools/command.h"

namespace tools {
namespace {
std::vector<TAddCommands>& Groups() {
  static std::vector<TAddCommands> groups;
  return groups;
}

constexpr int kExitUsage = 2;

// CLI11 names values by their C++ type (TEXT, UINT, INT); the reader wants to know what
// to give. Options are named by what they take; positionals already say it in their name.
void NamePlaceholders(CLI::App& app) {
  static const std::map<std::string, std::string> kByOption = {
      {"--config", "FILE"}, {"--output", "FILE"}, {"--png", "FILE"},    {"--port", "PORT"},
      {"--host", "ADDR"},   {"--user", "NAME"},   {"--base", "NUMBER"}, {"--width", "NUMBER"},
      {"--dir", "DIR"},     {"--bind", "ADDR"},   {"--group", "NUMBER"}, {"--login-timeout", "SECONDS"},
      {"--max-connections", "NUMBER"}, {"--max-connections-per-address", "NUMBER"},
  };
  for (CLI::Option* option : app.get_options()) {
    if (option->get_expected_min() == 0) continue;  // a flag takes no value
    if (option->get_positional() && option->get_lnames().empty() && option->get_snames().empty()) {
      option->type_name("");
      continue;
    }
    for (const auto& name : option->get_lnames()) {
      auto found = kByOption.find("--" + name);
      if (found == kByOption.end()) continue;
      option->type_name(found->second);
      // A range check names the C++ type too ("INT in [0 - 65535]"); the placeholder says enough.
      for (int index = 0;; ++index) {
        try {
          option->get_validator(index)->description("");
        } catch (const CLI::OptionNotFound&) {
          break;
        }
      }
    }
  }
  for (CLI::App* sub : app.get_subcommands({})) NamePlaceholders(*sub);
}

// The name the user typed, without the folder it was found in (either separator on
// Windows) and without Windows' ".exe".
std::string InvokedName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return "karbex";
  std::string name = argv0;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4) {
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (suffix == ".exe") name.resize(name.size() - 4);
  }
  return name.empty() ? "karbex" : name;
}

}  // namespace

TCommandGroup::TCommandGroup(TAddCommands add) { Groups().push_back(add); }

int RunTool(int argc, char** argv) {
  const std::string name = InvokedName(argc > 0 ? argv[0] : nullptr);
  CLI::App app{"Look into and maintain Karbex container data files, and run the converter without a desktop.",
               name};
  app.set_version_flag("--version", std::string(name) + " " + karbex::kVersion, "Print the version and exit");
  app.require_subcommand(1);
  // Options are "--name" everywhere: on Windows a path such as "/data/NORM_1.DAT" is an
  // argument, not a "/option" (subcommands made from here on inherit this).
  app.allow_windows_style_options(false);
  app.footer("Run '" + name + " COMMAND --help' for one command's options.");
  for (auto add : Groups()) add(app);
  NamePlaceholders(app);

  // `karbex help [COMMAND]` is the same as `karbex [COMMAND] --help`; bare `karbex` shows
  // the usage on stderr and fails, as a missing command is a usage error.
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  // --utf8, a global option, comes before the command: it says how every text is written
  // (Windows), so it is taken before anything is.
  bool utf8 = false;
  while (!args.empty() && args.front() == "--utf8") {
    utf8 = true;
    args.erase(args.begin());
  }
  platform::UseTextStreams(utf8 ? platform::TStreamText::Utf8 : platform::TStreamText::ConsoleCodePage);
  bool utf8Listed = false;  // taken above; listed for --help
  app.add_flag("--utf8", utf8Listed,
               "Windows: text to a pipe or a file in UTF-8 rather than the console's code page (the ANSI code "
               "page without a console); give it before the command. A console always shows the characters, "
               "and `cat` writes a document's bytes as they are");
  if (args.empty()) {
    std::cerr << app.help() << "\n" << name << ": no command given; try '" << name << " --help'\n";
    return kExitUsage;
  }
  if (args.front() == "help") {
    args.erase(args.begin());
    args.push_back("--help");
  }
  const std::string& first = args.front();
  if (first.empty() || first.front() != '-') {
    bool known = false;
    for (CLI::App* sub : app.get_subcommands({})) known = known || sub->check_name(first);
    if (!known) {
      std::cerr << name << ": unknown command '" << first << "'; try '" << name << " --help'\n";
      return kExitUsage;
    }
  }

  // CLI11 parses a reversed vector.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // a command failed and has said why
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    std::string where = name;
    for (CLI::App* sub : app.get_subcommands()) where += " " + sub->get_name();
    std::cerr << where << ": " << e.what() << "; try '" << where << " --help'\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tools

int main(int argc, char** argv) { return tools::RunTool(argc, argv); }
