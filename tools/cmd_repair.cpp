// karbex repair: mends a data file that a crash, a torn write or a hand left damaged.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "container/repair.h"
#include "tools/command.h"

namespace tools {
namespace {

void Repair(const std::string& path, bool apply) {
  container::TRepairPlan plan;
  try {
    plan = container::RepairDataFile(path, apply);
  } catch (const std::exception& e) {
    std::cerr << "karbex: " << path << ": " << e.what() << "\n";
    throw CLI::RuntimeError(2);
  }
  if (plan.Actions.empty()) {
    std::cout << path << ": sound; nothing to repair\n";
    return;
  }
  for (const auto& action : plan.Actions) std::cout << (apply || plan.Empty ? "" : "would ") << action << "\n";
  if (plan.Empty) return;
  if (apply) {
    std::cout << path << ": repaired\n";
    return;
  }
  std::cout << std::flush;
  std::cerr << "karbex: " << path << " needs repair; run `karbex repair --apply " << path
            << "` to make these changes\n";
  throw CLI::RuntimeError(1);
}

void AddRepairCommand(CLI::App& app) {
  struct TArgs {
    std::string DataFile;
    bool Apply = false;
  };
  auto args = std::make_shared<TArgs>();
  auto* repair = app.add_subcommand(
      "repair",
      "Mend a damaged data file: rebuild the allocation bitmap from the documents' chains (blocks that no "
      "document uses are freed; a block in two chains stays with the lower-numbered document and the other's "
      "entry is cleared), make the header's extent count and the file's length agree with the blocks in use, "
      "and clear entries whose chains cannot be read whole. Without --apply it only says what it would do. "
      "Exit 0: sound or repaired; 1: repair needed (dry run); 2: not a data file or unreadable.");
  repair->add_option("DATAFILE", args->DataFile, "Container data file (e.g. NORM_1.DAT)")->required();
  repair->add_flag("--apply", args->Apply, "Make the changes (the file is held against other writers meanwhile)");
  repair->callback([args] { Repair(args->DataFile, args->Apply); });
}

TCommandGroup gRepairCommand(AddRepairCommand);

}  // namespace
}  // namespace tools
