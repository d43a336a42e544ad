// karbex repair: mends a data file that a crash, a torn write or a hand left damaged.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "container/repair.h"
#include "tools/command.h"

namespace tools {
namespace {

// Dry run and repair share this path; only the apply flag passed to RepairDataFile and the closing
// words differ. Returning means exit 0, and the other exit codes are thrown.
void Repair(const std::string& path, bool apply, std::uint32_t base) {
  container::TRepairPlan plan;
  try {
    plan = container::RepairDataFile(path, apply, base);
  } catch (const std::exception& e) {
    // Any exception ends here with code 2, which keeps an unreadable file apart from the 1 of a
    // dry run that found work to do.
    std::cerr << "karbex: " << path << ": " << e.what() << "\n";
    throw CLI::RuntimeError(2);
  }
  if (plan.Actions.empty()) {
    std::cout << path << ": sound; nothing to repair\n";
    return;
  }
  // Findings ("suspect: ...") are said as they are; changes with "would" on a dry run.
  const std::string would = apply || !plan.Needed() ? "" : "would ";
  for (const auto& action : plan.Actions) {
    // rfind from position 0 tests for the prefix alone. On a dry run with changes to make, an
    // action gets "would " in front, while a "suspect: " line in the same list stays as it is.
    std::cout << (action.rfind("suspect: ", 0) == 0 ? "" : would) << action << "\n";
  }
  // Findings alone, with no change to make, end with exit 0 even without --apply.
  if (!plan.Needed()) return;
  if (apply) {
    // The folder is named only when something was saved.
    if (!plan.Salvage.empty()) std::cout << "salvaged bytes are in " << plan.SalvageFolder << "\n";
    std::cout << path << ": repaired\n";
    return;
  }
  // The list went to stdout and the verdict goes to stderr; flushing first keeps them in order
  // when both reach the same place.
  std::cout << std::flush;
  std::cerr << "karbex: " << path << " needs repair; run `karbex repair --apply " << path
            << "` to make these changes\n";
  throw CLI::RuntimeError(1);
}

void AddRepairCommand(CLI::App& app) {
  struct TArgs {
    std::string DataFile;
    bool Apply = false;
    // 0 means that no base was given.
    std::uint32_t Base = 0;
  };
  // Shared with the callback, which runs after this function has returned.
  auto args = std::make_shared<TArgs>();
  auto* repair = app.add_subcommand(
      "repair",
      "Mend a damaged data file without destroying a document that can still be read: every directory entry "
      "reads afterwards exactly the bytes it read before. Blocks claimed by two chains are copied into free "
      "blocks (the file grows by extents when it must) so that each chain has its own, and both documents are "
      "named as suspect; a chain that loops or leads past the block area is cut after its last good block; "
      "an entry is cleared only when not one block of its chain can be read. Before a chain is cut or an entry "
      "cleared, the bytes it still yields are saved to DATAFILE.salvage/NUMBER.htm (never over an existing "
      "file: NUMBER.1.htm, ...). Then the allocation bitmap is rebuilt from the chains (blocks that no "
      "document uses are freed) and the header's extent count and the file's length are made to agree. A file "
      "whose header and directory are all zero reaches no document and is made new (what lay in its blocks is "
      "saved to DATAFILE.salvage/blocks.bin first). Changes are made "
      "copy-on-write and synced before it exits. Without --apply it only says what it would do. "
      "Exit 0: sound or repaired; 1: repair needed (dry run); 2: not a data file or unreadable.");
  repair->add_option("DATAFILE", args->DataFile, "Container data file (e.g. NORM_1.DAT)")->required();
  repair->add_flag("--apply", args->Apply, "Make the changes (the file is held against other writers meanwhile)");
  repair->add_option("--base", args->Base,
                     "Base number for a file that reaches no document and is made new (default: the one its "
                     "range gives its name, e.g. NORM_1.DAT: 10000001)");
  repair->callback([args] { Repair(args->DataFile, args->Apply, args->Base); });
}

TCommandGroup gRepairCommand(AddRepairCommand);

}  // namespace
}  // namespace tools
