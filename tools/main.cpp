// karbex: the administrator's command-line tool.
#include <CLI/CLI.hpp>

#include <vector>

#include "tools/command.h"

namespace tools {
namespace {
std::vector<TAddCommands>& Groups() {
  static std::vector<TAddCommands> groups;
  return groups;
}
}  // namespace

TCommandGroup::TCommandGroup(TAddCommands add) { Groups().push_back(add); }

}  // namespace tools

int main(int argc, char** argv) {
  CLI::App app{"karbex: look into and maintain Karbex container data files, and run the converter "
               "without a desktop."};
  app.require_subcommand(1);
  for (auto add : tools::Groups()) add(app);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
