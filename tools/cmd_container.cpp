// karbex ls | cat | check | store | rm: looking into and maintaining container data files.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "container/range_table.h"
#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "platform/file.h"
#include "tools/command.h"
#include "tools/tool_errors.h"

namespace tools {
namespace {

using container::EKarbexError;
using container::TKarbexReader;

// A document number: decimal digits only, at most 4294967295. Anything else is a usage
// error of command.
std::uint32_t ParseNumber(const std::string& command, const std::string& text) {
  // The digits-only test also turns away the signs and blanks that std::stoull would accept, and
  // the ten-character cap keeps its argument well inside 64 bits. Leading zeros count towards the
  // length, so 00000000001 is refused although its value is 1.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    FailUsage(command, "not a document number: " + text);
  }
  const unsigned long long value = std::stoull(text);
  // Ten digits can still exceed 32 bits: 4294967296 passes the length test and is stopped here,
  // where the cast below would turn it into 0.
  if (value > 0xFFFFFFFFull) FailUsage(command, "not a document number: " + text);
  return static_cast<std::uint32_t>(value);
}

// The text is appended directly to a table row, hence its two leading blanks; a complete chain
// adds nothing.
std::string ChainNote(const container::TChainInfo& chain, std::uint32_t base) {
  return chain.End == container::TChainEnd::Complete ? "" : "  damaged: " + container::DescribeChainEnd(chain, base);
}

// Header, bitmap and chains are all read before the first line is printed, so an exception from
// any of these reads comes before any output.
void List(const std::string& path) {
  Guarded(path, kExitFailure, [&] {
    TKarbexReader reader(path);
    const auto& header = reader.Header();
    const auto bitmap = reader.Bitmap();
    std::uint32_t used = 0;
    for (std::uint32_t block = 0; block < reader.BlockCount(); ++block) used += bitmap.Test(block) ? 1 : 0;
    const auto chains = reader.Chains();
    // The base is widened to 64 bits before kMaxSlot is added, so a base close to 4294967295 shows
    // a last number past the 32-bit limit instead of a wrapped, small one.
    std::cout << "Data file:   " << path << "\n"
              << "Base number: " << header.BaseNumber << " (documents " << header.BaseNumber << " to "
              << std::uint64_t{header.BaseNumber} + container::kMaxSlot << ")\n"
              << "Extents:     " << header.ExtentCount << " (" << reader.BlockCount() << " blocks)\n"
              << "File size:   " << reader.FileSize() << " bytes";
    if (reader.FileSize() != container::DataFileLength(header.ExtentCount)) {
      std::cout << " (the header stands for " << container::DataFileLength(header.ExtentCount) << ")";
    }
    std::cout << "\n"
              << "Blocks:      " << used << " in use (block 0 holds the header), " << reader.BlockCount() - used
              << " free\n"
              << "Documents:   " << chains.size() << "\n";
    // Leaves only the lambda; a file without documents gets the summary but no table heading.
    if (chains.empty()) return;
    // Through std::cout, which writes text as the console or the stream wants it.
    char row[64];
    std::snprintf(row, sizeof row, "%-10s %6s %6s\n", "NUMBER", "FIRST", "BLOCKS");
    std::cout << row;
    for (const auto& chain : chains) {
      // Ten digits in each of the first two columns and twenty in the last make 42 characters with
      // the blanks, so a row fits the 64-byte buffer. The damage note has no such bound and is
      // therefore streamed separately.
      std::snprintf(row, sizeof row, "%-10llu %6u %6zu",
                    static_cast<unsigned long long>(std::uint64_t{header.BaseNumber} + chain.Slot), chain.First,
                    chain.Blocks.size());
      std::cout << row << ChainNote(chain, header.BaseNumber) << "\n";
    }
    std::cout << std::flush;
  });
}

// The number is parsed before the guarded part, so a malformed one is reported as a usage error
// without the data file being opened. Inside, ReadDocument hands the bytes to the sink, whose own
// exceptions end in the same guard.
void Cat(const std::string& path, const std::string& numberText, const std::string& output, bool raw) {
  const std::uint32_t number = ParseNumber("cat", numberText);
  Guarded(path, kExitFailure, [&] {
    TKarbexReader reader(path);
    platform::TFile out;
    std::uint64_t written = 0;
    bool toFile = !output.empty();
    bool opened = false;
    // The output is opened only once the chain has proved sound, so a failed cat leaves no file.
    auto sink = [&](const char* data, std::size_t size) {
      if (!toFile) {
        // A document's bytes as they are: never through std::cout, which writes text.
        if (std::fwrite(data, 1, size, stdout) != size) throw std::runtime_error("cannot write to standard output");
        return;
      }
      // The sink may be called several times, but the file must be created only at the first call:
      // creating it again would discard what earlier calls wrote.
      if (!opened) {
        if (platform::TFile::Open(output, platform::TAccess::ReadWrite, platform::TShare::None,
                                  platform::TDisposition::CreateAlways, out) != platform::kErrNone) {
          throw std::runtime_error("Cannot create file " + output);
        }
        opened = true;
      }
      // The running total is the offset of the next piece: pieces of 4094 and 100 bytes go to
      // offsets 0 and 4094 and leave written at 4194.
      out.WriteAt(written, data, size);
      written += size;
    };
    // This must precede the empty-file step below: a missing number throws here, so an output
    // still unopened afterwards can only mean a document that delivered no bytes.
    if (!reader.ReadDocument(number, raw, sink))
      throw EKarbexError(container::TErrorKind::NotFound, "File Not Found in this Karbex Data File !");
    if (toFile && !opened) {
      // An empty document still gives an (empty) output file.
      if (platform::TFile::Open(output, platform::TAccess::ReadWrite, platform::TShare::None,
                                platform::TDisposition::CreateAlways, out) != platform::kErrNone) {
        throw std::runtime_error("Cannot create file " + output);
      }
    }
    // fwrite may only fill the stdio buffer, so a full disk or closed pipe can first show up at
    // this flush; without the test the command would report success.
    if (!toFile && std::fflush(stdout) != 0) throw std::runtime_error("cannot write to standard output");
  });
}

// The range table's row whose data file name is path's file name (ignoring ASCII case,
// as the names are written both ways by hand); none for a name the table does not use.
std::optional<container::TRangeRow> RowOfDataFile(const std::string& path) {
  // Only '/' separates folders; a path without one is taken whole as the file name.
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the bytes A to Z change, so the comparison does not depend on the locale and bytes of
  // other characters stay as they are.
  auto lower = [](std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  };
  for (const auto& row : container::RangeTable())
    if (lower(row.DataFileName) == lower(name)) return row;
  return std::nullopt;
}

// A data file named in the range table holds that range's numbers from the row's base:
// a header that gives another base (a damaged or foreign file) would file every
// document under another number. The problem's text, or "".
std::string BaseMismatch(const std::string& path, std::uint32_t headerBase) {
  // A file name the table does not know gives no verdict, so such files may have any base. For
  // NORM_1.DAT, whose numbers start at 10000001, a header base of 20000001 yields the message.
  auto row = RowOfDataFile(path);
  if (!row || row->BaseNumber == headerBase) return {};
  return path + ": header: base number " + std::to_string(headerBase) + "; " + row->DataFileName +
         " holds the numbers from " + std::to_string(row->BaseNumber);
}

// Opening and checking are guarded separately with the unreadable exit code, while problems found
// in a readable file end in Fail. The reader lives outside the lambdas because its header is
// needed again after both.
void Check(const std::string& path) {
  std::unique_ptr<TKarbexReader> reader;
  Guarded(path, kExitUnreadable, [&] { reader = std::make_unique<TKarbexReader>(path); });
  std::vector<std::string> problems;
  Guarded(path, kExitUnreadable, [&] { problems = reader->Check(); });
  // Put at the front because a wrong base shifts the meaning of every document number in the
  // problems listed after it.
  if (auto mismatch = BaseMismatch(path, reader->Header().BaseNumber); !mismatch.empty()) {
    problems.insert(problems.begin(), mismatch);
  }
  if (problems.empty()) {
    std::cout << path << ": no problems found\n";
    return;
  }
  for (const auto& problem : problems) std::cout << problem << "\n";
  std::cout << std::flush;
  Fail(path + ": " + std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") + " found");
}

void RefuseBaseMismatch(const std::string& path, std::uint32_t headerBase, bool force) {
  if (force) return;
  if (auto mismatch = BaseMismatch(path, headerBase); !mismatch.empty()) {
    Fail(mismatch + "; nothing was changed (--force changes it all the same)");
  }
}

void Store(const std::string& path, const std::string& numberText, const std::string& source,
           const std::string& baseText, bool force) {
  const std::uint32_t number = ParseNumber("store", numberText);
  // A document stored into another range's data file is never found by an import run
  // and blocks its slot for the number that belongs there.
  if (!force) {
    // The test goes by the file's name alone and runs before the file is opened. A name outside
    // the table has no row, so any number is let through.
    if (auto row = RowOfDataFile(path); row && (number < row->FirstNumber || number > row->LastNumber)) {
      auto home = container::FindRange(number);
      Fail(path + ": document " + numberText + " is outside " + row->DataFileName + "'s range " +
           std::to_string(row->FirstNumber) + ".." + std::to_string(row->LastNumber) +
           (home ? std::string("; it belongs in ") + home->DataFileName : std::string("; no range holds it")) +
           " (--force stores it all the same)");
    }
  }
  // An explicit --base wins, then the base of the number's range. Zero remains only when neither
  // applies and the file already exists, and an existing file keeps the base in its own header.
  std::uint32_t base = 0;
  if (!baseText.empty()) {
    base = ParseNumber("store", baseText);
  } else if (auto row = container::FindRange(number)) {
    base = row->BaseNumber;
  } else if (!platform::FileExists(path)) {
    Fail("no range holds document number " + numberText + "; give the new data file's base number with --base");
  }
  Guarded(path, kExitFailure, [&] {
    // One store at a time: every chain is checked before the store, so a file whose
    // bitmap or header cannot be trusted is refused rather than written into.
    container::TKarbexFS dataFile(path, base);
    // The base tested is the one in the opened file's header, not the one worked out above, and
    // the test must come before StoreFile writes the document.
    RefuseBaseMismatch(path, dataFile.Header().BaseNumber, force);
    dataFile.SetSessionOptions({.FullCheck = true});
    dataFile.StoreFile(number, source);
    std::cout << "stored " << number << " in " << path << "\n";
  });
}

void Remove(const std::string& path, const std::string& numberText, bool force) {
  const std::uint32_t number = ParseNumber("rm", numberText);
  // Removing never creates a data file.
  if (!platform::FileExists(path)) Fail(Explain(path, container::CannotOpenMessage(path)));
  // The lookup comes first because it decides the closing message; RemoveFile is called either
  // way. The reader sits in its own block so that it is destroyed before TKarbexFS opens the same
  // file.
  Guarded(path, kExitFailure, [&] {
    bool stored = false;
    {
      TKarbexReader reader(path);
      RefuseBaseMismatch(path, reader.Header().BaseNumber, force);
      // The subtraction is unsigned, so one upper bound covers both ends: with base 10000001,
      // number 10000000 wraps to 4294967295 and fails the test. That test must stay left of the
      // directory access, which it keeps in range; a zero entry means an empty slot.
      const std::uint32_t slot = number - reader.Header().BaseNumber;
      stored = slot <= container::kMaxSlot && reader.Directory()[slot] != 0;
    }
    container::TKarbexFS dataFile(path, 0);
    dataFile.SetSessionOptions({.FullCheck = true});
    dataFile.RemoveFile(number);
    if (stored) {
      std::cout << "removed " << number << " from " << path << "\n";
    } else {
      std::cout << "no document " << number << " in " << path << "; nothing removed\n";
    }
  });
}

void AddContainerCommands(CLI::App& app) {
  struct TArgs {
    std::string DataFile, Number, Output, Source, Base;
    bool Raw = false;
    bool Force = false;
  };
  // The options write into this struct when the command line is parsed, after this function has
  // returned. Each callback holds a copy of the shared pointer, which keeps the fields alive until
  // then.
  auto args = std::make_shared<TArgs>();

  auto* ls = app.add_subcommand("ls",
                                "Show a data file's header and block use, then one line per stored document: "
                                "its number, first block and block count.");
  ls->add_option("DATAFILE", args->DataFile, "Container data file (e.g. NORM_1.DAT)")->required();
  ls->callback([args] { List(args->DataFile); });

  auto* cat = app.add_subcommand(
      "cat",
      "Write the bytes stored under NUMBER: 4094 bytes per block, the zero bytes after the document's end "
      "in its last block cut unless --raw is given.");
  cat->add_option("DATAFILE", args->DataFile, "Container data file")->required();
  cat->add_option("NUMBER", args->Number, "Document number")->required();
  cat->add_option("-o,--output", args->Output, "Write to FILE instead of standard output");
  cat->add_flag("--raw", args->Raw, "All 4094 data bytes of every block, trailing zeros included");
  cat->callback([args] { Cat(args->DataFile, args->Number, args->Output, args->Raw); });

  auto* check = app.add_subcommand(
      "check",
      "Check a data file without changing it: header and length, every document's chain (block range, "
      "no loop, no block in two chains), the bitmap against the blocks the chains reach, and the "
      "never-written last directory entry. Exit 0: clean; 1: problems (each listed); 2: unreadable.");
  check->add_option("DATAFILE", args->DataFile, "Container data file")->required();
  check->callback([args] { Check(args->DataFile); });

  auto* store = app.add_subcommand(
      "store",
      "Store the bytes of SOURCE under NUMBER, replacing a stored copy. A missing data file is created "
      "with base number --base, or by default the first number of NUMBER's range "
      "(NORM_1.DAT: 10000001, ...); an existing file keeps its own base number. A data file named as "
      "in the range table takes only the numbers of its own range, and only when its header gives that "
      "range's base number, unless --force is given.");
  store->add_option("DATAFILE", args->DataFile, "Container data file")->required();
  store->add_option("NUMBER", args->Number, "Document number")->required();
  store->add_option("SOURCE", args->Source, "File whose bytes are stored")->required();
  // Kept as text so that an empty string can mean "not given" and ParseNumber applies the same
  // rules as for NUMBER.
  store->add_option("--base", args->Base, "Base number for a data file that does not exist yet");
  store->add_flag("--force", args->Force,
                  "Store into a data file of the range table (NORM_1.DAT ...) even a NUMBER of another range");
  store->callback([args] { Store(args->DataFile, args->Number, args->Source, args->Base, args->Force); });

  auto* rm = app.add_subcommand("rm",
                                "Remove the document stored under NUMBER and free its blocks (an empty "
                                "slot is no error). A damaged chain frees nothing.");
  rm->add_option("DATAFILE", args->DataFile, "Container data file")->required();
  rm->add_option("NUMBER", args->Number, "Document number")->required();
  rm->add_flag("--force", args->Force,
               "Remove from a data file of the range table whose header gives another range's base number");
  rm->callback([args] { Remove(args->DataFile, args->Number, args->Force); });
}

// Constructed during static initialization, so the group is handed its function without any call
// from this code.
TCommandGroup gContainerCommands(AddContainerCommands);

}  // namespace
}  // namespace tools
