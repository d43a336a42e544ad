// karbex: the administrator's command-line tool.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "karbex_version.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "tools/cli_reference.h"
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
      {"--config", "FILE"},
      {"--output", "FILE"},
      {"--png", "FILE"},
      {"--port", "PORT"},
      {"--host", "ADDR"},
      {"--user", "NAME"},
      {"--base", "NUMBER"},
      {"--width", "NUMBER"},
      {"--dir", "DIR"},
      {"--bind", "ADDR"},
      {"--group", "NUMBER"},
      {"--login-timeout", "SECONDS"},
      {"--timeout", "SECONDS"},
      {"--max-connections", "NUMBER"},
      {"--max-connections-per-address", "NUMBER"},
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

// CLI11 writes each description on one line, however long. This one wraps every line of
// the help at blanks to the width given, continuing an option's or a command's row under
// its description and any other line under its own indentation. A word longer than the
// room left stays whole.
class TWrappingFormatter : public CLI::Formatter {
public:
  explicit TWrappingFormatter(std::size_t width) : FWidth(width) {
    // A narrow terminal keeps more room for the descriptions.
    if (FWidth < 3 * get_column_width()) column_width(std::max<std::size_t>(FWidth / 3, 12));
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return Wrap(CLI::Formatter::make_help(app, std::move(name), mode));
  }

  std::string Wrap(const std::string& text) const {
    std::string out;
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      const bool lastLine = end == std::string::npos;
      if (lastLine) end = text.size();
      out += WrapLine(text.substr(begin, end - begin));
      if (!lastLine) out += '\n';
      begin = end + 1;
    }
    return out;
  }

private:
  std::string WrapLine(std::string line) const {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.size() <= FWidth) return line;
    const std::size_t lead = line.find_first_not_of(' ');
    // A row ("  --port PORT   TCP port...") continues under its description's column.
    const std::size_t column = get_column_width();
    const bool row = lead == 2 && line.size() > column && line[column - 1] == ' ' && line[column] != ' ';
    const std::size_t indent = row ? column : lead;
    std::string out;
    std::size_t start = 0;  // first character of the current output line within line
    while (line.size() - start > FWidth - (start == 0 ? 0 : indent)) {
      const std::size_t room = FWidth - (start == 0 ? 0 : indent);
      // The last blank within the room, past the indentation (or the row's name).
      const std::size_t floor = start + (start == 0 ? indent : 0);
      std::size_t cut = line.rfind(' ', start + room);
      if (cut == std::string::npos || cut <= floor) {
        cut = line.find(' ', start + room);  // a long word: keep it whole
        if (cut == std::string::npos) break;
      }
      out += line.substr(start, cut - start) + "\n" + std::string(indent, ' ');
      start = line.find_first_not_of(' ', cut);
      if (start == std::string::npos) return out;
    }
    return out + line.substr(start);
  }

  std::size_t FWidth;
};

// The terminal's width when the help goes to one, else 80.
std::size_t HelpWidth() {
  constexpr std::size_t kDefault = 80;
  if (!platform::IsTerminal(platform::TStdStream::Out)) return kDefault;
  const int columns = platform::TerminalWidth(platform::TStdStream::Out);
  return columns >= 20 ? static_cast<std::size_t>(columns) : kDefault;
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
  CLI::App app{"Look into and maintain Karbex container data files, and run the converter without a desktop.", name};
  app.set_version_flag("--version", std::string(name) + " " + karbex::kVersion, "Print the version and exit");
  app.require_subcommand(1);
  // Options are "--name" everywhere: on Windows a path such as "/data/NORM_1.DAT" is an
  // argument, not a "/option" (subcommands made from here on inherit this).
  app.allow_windows_style_options(false);
  app.footer("Run '" + name + " COMMAND --help' for one command's options.");
  // Before the commands are added: each takes its parent's formatter.
  app.formatter(std::make_shared<TWrappingFormatter>(HelpWidth()));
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
  // The build writes the completion and the man page's option lists from this.
  if (args.size() == 1 && args.front() == kDumpOptionsFlag) {
    DumpOptions(app, std::cout);
    return 0;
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
