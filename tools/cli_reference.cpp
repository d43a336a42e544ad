/*
 * Writes a CLI11 command tree as JSON straight to a stream, with no JSON library. DumpOptions
 * walks the direct subcommands and hands each visible option to DumpOption, which gets its names
 * array from Names. Text taken from the app passes through Quoted, so quotes or newlines in a
 * description cannot break the output.
 */
#include "tools/cli_reference.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace tools {
namespace {

// Returns text as a JSON string literal, surrounding quotes included.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// CLI11 stores names without dashes, so they are put back here: o and output give ["-o",
// "--output"].
std::string Names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const auto& name : option.get_snames()) names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) names.push_back("--" + name);
  if (names.empty()) names.push_back(option.get_name());  // a positional
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + Quoted(names[i]);
  return out + "]";
}

void DumpOption(const CLI::Option& option, std::ostream& out) {
  const bool positional = option.get_snames().empty() && option.get_lnames().empty();
  // A flag expects at least zero values, so its "value" stays empty.
  const bool takesValue = option.get_expected_min() > 0 || positional;
  out << "{\"names\": " << Names(option)
      << ", \"value\": " << Quoted(takesValue ? option.get_type_name() : std::string())
      << ", \"description\": " << Quoted(option.get_description())
      << ", \"default\": " << Quoted(option.get_default_str())
      << ", \"required\": " << (option.get_required() ? "true" : "false")
      << ", \"positional\": " << (positional ? "true" : "false")
      << ", \"many\": " << (option.get_expected_max() > 1 ? "true" : "false") << "}";
}

}  // namespace

void DumpOptions(const CLI::App& app, std::ostream& out) {
  out << "{\"program\": " << Quoted(app.get_name()) << ",\n \"commands\": [";
  bool firstCommand = true;
  // The empty filter selects all defined subcommands; calling without an argument would return
  // only those parsed.
  for (const CLI::App* command : app.get_subcommands({})) {
    // Skipping before firstCommand is cleared avoids a leading comma when the first command is
    // hidden.
    if (command->get_group().empty()) continue;  // hidden
    out << (firstCommand ? "\n" : ",\n") << "  {\"name\": " << Quoted(command->get_name())
        << ", \"description\": " << Quoted(command->get_description()) << ", \"options\": [";
    firstCommand = false;
    bool firstOption = true;
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_group().empty()) continue;  // hidden
      out << (firstOption ? "\n" : ",\n") << "    ";
      firstOption = false;
      DumpOption(*option, out);
    }
    out << "]}";
  }
  out << "]}\n";
}

}  // namespace tools
