// The data-file reader over any file: the input is the data file. Opening, the
// directory, the bitmap, the chains, the check and reading documents must end in a
// result or an EKarbexError, never in a crash or a hang. Where the check finds nothing
// wrong, every stored document reads whole.
#include "container/reader.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

const std::string& TempFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/karbex-fuzz-reader-" + std::to_string(::getpid()) + ".DAT";
  }();
  return path;
}

void RemoveTempFile() { ::unlink(TempFile().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool cleanup = [] { return std::atexit(RemoveTempFile) == 0; }();
  (void)cleanup;
  {
    std::ofstream out(TempFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const container::TKarbexReader reader(TempFile());
    const std::uint32_t base = reader.Header().BaseNumber;
    const auto directory = reader.Directory();
    FUZZ_CHECK(directory.size() == container::kDirEntryCount, "the directory has all its entries");
    reader.Bitmap();
    const auto chains = reader.Chains();
    const bool sound = reader.Check().empty();
    for (const auto& chain : chains) {
      (void)container::DescribeChainEnd(chain, base);
      FUZZ_CHECK(chain.Slot <= container::kMaxSlot && directory[chain.Slot] == chain.First,
                 "a chain starts at its slot's directory entry");
    }
    // A few numbers: the stored documents (as many as a short run can afford), the first
    // and last slot, and one outside the file's slots.
    std::vector<std::uint32_t> numbers{base, base + container::kMaxSlot, base - 1};
    for (std::size_t i = 0; i < chains.size() && i < 4; ++i) numbers.push_back(base + chains[i].Slot);
    for (std::uint32_t number : numbers) {
      for (bool raw : {true, false}) {
        std::size_t bytes = 0;
        try {
          reader.ReadDocument(number, raw, [&](const char*, std::size_t n) { bytes += n; });
        } catch (const container::EKarbexError&) {
          FUZZ_CHECK(!sound || number - base > container::kMaxSlot, "a sound file's documents read");
        }
      }
    }
    if (sound) {
      for (const auto& chain : chains) {
        std::string whole;
        std::string cut;
        FUZZ_CHECK(
            reader.ReadDocument(base + chain.Slot, true, [&](const char* p, std::size_t n) { whole.append(p, n); }),
            "a stored document is found");
        reader.ReadDocument(base + chain.Slot, false, [&](const char* p, std::size_t n) { cut.append(p, n); });
        FUZZ_CHECK(whole.size() == chain.Blocks.size() * container::kBlockDataSize,
                   "a sound chain gives 4094 bytes per block");
        FUZZ_CHECK(
            whole.compare(0, cut.size(), cut) == 0 && whole.find_first_not_of('\0', cut.size()) == std::string::npos,
            "the document is its raw bytes without the zero bytes at their end");
      }
    }
  } catch (const container::EKarbexError&) {
    // A file the reader refuses, or a document it cannot read: an answer, not a fault.
  }
  return 0;
}
