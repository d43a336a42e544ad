// Repair over every kind of damage a crash, a torn write or a hand can leave: afterwards
// the file checks clean, every entry that is left reads exactly the bytes it read before
// (intact documents byte for byte), an entry is gone only when not one block of it could
// be read, whatever a cut or a cleared entry takes out is in the salvage folder, and a dry
// run changes nothing. The expected readings come from the raw bytes, not from our reader.
#include "container/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "test_files.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fault_injection.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace testfiles;

constexpr std::uint32_t kBase = 10000001;

std::string ReadDoc(const std::string& path, std::uint32_t number) {
  container::TKarbexReader reader(path);
  std::string bytes;
  if (!reader.ReadDocument(number, false, [&](const char* d, std::size_t n) { bytes.append(d, n); })) return "<none>";
  return bytes;
}

std::string Text(const TBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// What an entry reads, from the raw bytes: its chain followed until a next field of 0, a
// repeat, a block past the file's whole blocks (or past 65531), or block 0; the 4094 data
// bytes of each block, without the zeros after the end in the last one (as `karbex cat`).
struct TReading {
  std::vector<std::uint32_t> Blocks;
  bool Complete = false;
  std::string Bytes;
};

std::optional<TReading> Raw(const TBytes& file, std::uint32_t slot) {
  if (2 * slot + 1 >= file.size()) return std::nullopt;
  const std::uint16_t first = U16At(file, 2 * slot);
  if (first == 0) return std::nullopt;
  const std::uint64_t whole = file.size() > 0xC000 ? (file.size() - 0xC000) / 4096 : 0;
  const std::uint64_t limit = std::min<std::uint64_t>(whole, 65532);
  TReading r;
  std::set<std::uint32_t> seen;
  for (std::uint32_t block = first; block != 0 && block < limit && seen.insert(block).second;) {
    r.Blocks.push_back(block);
    const std::uint64_t at = 0xC000 + std::uint64_t{4096} * block;
    r.Bytes.append(file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(at + 4094));
    block = U16At(file, at + 4094);
    r.Complete = block == 0;
  }
  while (!r.Blocks.empty() && !r.Bytes.empty() && r.Bytes.back() == 0 &&
         r.Bytes.size() > (r.Blocks.size() - 1) * 4094) {
    r.Bytes.pop_back();
  }
  return r;
}

// Every salvage file's bytes under its document number (<number>.htm, <number>.<n>.htm).
std::multimap<std::uint64_t, std::string> Salvaged(const std::string& dataFile) {
  std::multimap<std::uint64_t, std::string> found;
  const fs::path folder = dataFile + ".salvage";
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;  // blocks.bin: no document's
    found.emplace(std::stoull(name.substr(0, name.find('.'))), Text(ReadAll(entry.path())));
  }
  return found;
}

bool HasSalvage(const std::multimap<std::uint64_t, std::string>& salvaged, std::uint64_t number,
                const std::string& bytes) {
  auto [from, to] = salvaged.equal_range(number);
  return std::any_of(from, to, [&](const auto& kv) { return kv.second == bytes; });
}

bool Mentions(const container::TRepairPlan& plan, const std::string& text) {
  return std::any_of(plan.Actions.begin(), plan.Actions.end(),
                     [&](const std::string& a) { return a.find(text) != std::string::npos; });
}

// After a repair of before into path: the file checks clean; every entry of before either
// reads (through our reader) exactly what it read before, or is gone because not one block
// of it could be read; every chain that did not end in a next field of 0 (and so was cut)
// is in the salvage folder; slots in intact read their original bytes.
void ExpectHealed(const std::string& path, const TBytes& before, const std::map<std::uint32_t, TBytes>& intact) {
  const TBytes after = ReadAll(path);
  const auto findings = container::TKarbexReader(path).Check();
  EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
  const auto salvaged = Salvaged(path);
  for (std::uint32_t slot = 0; slot <= 20478; ++slot) {
    const auto was = Raw(before, slot);
    if (!was) {
      EXPECT_FALSE(Raw(after, slot)) << "slot " << slot << " gained an entry";
      continue;
    }
    const auto now = Raw(after, slot);
    if (!now) {
      EXPECT_TRUE(was->Blocks.empty()) << "slot " << slot << " was cleared, but " << was->Blocks.size()
                                       << " blocks of it could be read";
      continue;
    }
    EXPECT_TRUE(now->Complete) << "slot " << slot;
    const std::string reads = ReadDoc(path, kBase + slot);
    EXPECT_TRUE(reads == was->Bytes) << "slot " << slot << " reads other bytes than before (" << reads.size()
                                     << " bytes, was " << was->Bytes.size() << ")";
    if (!was->Complete && !was->Blocks.empty()) {
      EXPECT_TRUE(HasSalvage(salvaged, kBase + slot, was->Bytes)) << "slot " << slot << " was cut but not salvaged";
    }
  }
  for (const auto& [slot, bytes] : intact) {
    EXPECT_TRUE(ReadDoc(path, kBase + slot) == Text(bytes)) << "intact slot " << slot << " lost its bytes";
  }
}

void StoreDocs(const fs::path& dir, const std::string& path, const std::map<std::uint32_t, TBytes>& docs) {
  container::TKarbexFS store(path, kBase);
  for (const auto& [number, bytes] : docs) {
    WriteAll(dir / "src.htm", bytes);
    store.StoreFile(number, (dir / "src.htm").string());
  }
}

struct TDamage {
  const char* Name;
  std::function<void(const std::string& path)> Apply;
  const char* Action;                  // a line of the plan contains this
  std::vector<std::uint32_t> Whole;    // documents that read back whole (others: what they read before)
  std::vector<std::uint64_t> Salvage;  // documents saved to the salvage folder
};

TEST(Repair, MendsEveryKindOfDamageAndKeepsWhatEveryEntryReads) {
  // Documents: slot 0 in blocks 1-3, slot 1 in 4-5, slot 2 in 6 (two extents).
  const std::map<std::uint32_t, TBytes> docs{
      {kBase, Pattern(3 * 4094 - 7, 1)}, {kBase + 1, Pattern(2 * 4094 - 9, 2)}, {kBase + 2, Pattern(100, 3)}};
  const std::vector<std::uint32_t> all{kBase, kBase + 1, kBase + 2};
  auto bit = [](std::uint32_t block) {
    return std::pair<std::uint64_t, std::uint8_t>{0xA000 + block / 8, 0x80 >> (block % 8)};
  };
  auto setBits = [&](const std::string& path, std::initializer_list<std::uint32_t> blocks, bool on) {
    for (auto block : blocks) {
      auto [offset, mask] = bit(block);
      auto byte = ReadAt(path, offset, 1).at(0);
      Patch(path, offset, {static_cast<std::uint8_t>(on ? byte | mask : byte & ~mask)});
    }
  };
  auto next = [](std::uint32_t block) { return 0xC000 + 4096 * block + 4094; };
  const TDamage cases[] = {
      {"leaked blocks (a crash between the bitmap and the entry)",
       [&](const std::string& p) {
         setBits(p, {7, 9}, true);
       },
       "free the blocks that no document uses: 7, 9",
       all,
       {}},
      {"a document's block marked free",
       [&](const std::string& p) { setBits(p, {5}, false); },
       "mark in use the blocks that documents use: 5",
       all,
       {}},
      {"bits past the block area",
       [&](const std::string& p) {
         setBits(p, {8, 100, 65535}, true);
       },
       "free the blocks that no document uses: 8, 100, 65535",
       all,
       {}},
      {"block 0 marked free",
       [&](const std::string& p) { setBits(p, {0}, false); },
       "mark in use the blocks that documents use: 0",
       all,
       {}},
      {"a growth cut short (longer than the header says)",
       [&](const std::string& p) { fs::resize_file(p, fs::file_size(p) + 16384 + 100); },
       "cut the file from",
       all,
       {}},
      {"a header that understates the blocks in use",
       [&](const std::string& p) { Patch(p, 0xC00A, Le16(1)); },
       "set the header's ExtentCount from 1 to 2",
       all,
       {}},
      {"a header that overstates the file",
       [&](const std::string& p) { Patch(p, 0xC00A, Le16(9)); },
       "set the header's ExtentCount from 9 to 2",
       all,
       {}},
      // Slot 1 keeps block 4, the one block of it left whole; slot 2 (block 6) is gone.
      {"a file cut inside a document's blocks",
       [&](const std::string& p) { fs::resize_file(p, 0xC000 + 5 * 4096 + 10); },
       "clear the entry of document 10000003 (slot 2): the first block, 6, lies past the block area",
       {kBase},
       {kBase + 1}},
      // Slot 2 runs on into slot 1's blocks: both keep what they read, neither is cut.
      {"a chain joined into another's first block",
       [&](const std::string& p) { Patch(p, next(6), Le16(4)); },
       "suspect: document 10000002 (slot 1) shares blocks 4-5 with document 10000003 (slot 2)",
       {kBase, kBase + 1},
       {}},
      {"a chain joined into another's middle block",
       [&](const std::string& p) { Patch(p, next(1), Le16(5)); },
       "suspect: document 10000001 (slot 0) shares blocks 5 with document 10000002 (slot 1)",
       {kBase + 1, kBase + 2},
       {}},
      {"a directory entry led into another chain",
       [&](const std::string& p) { Patch(p, 2 * 2, Le16(2)); },
       "suspect: document 10000003 (slot 2) shares blocks 2-3 with document 10000001 (slot 0)",
       {kBase, kBase + 1},
       {}},
      {"a loop",
       [&](const std::string& p) { Patch(p, next(3), Le16(1)); },
       "cut the chain of document 10000001 (slot 0) after block 3",
       all,
       {kBase}},
      // Slot 0's last block leads into slot 1, whose last block leads back into slot 0.
      {"two chains in one loop",
       [&](const std::string& p) {
         Patch(p, next(3), Le16(4));
         Patch(p, next(5), Le16(2));
       },
       "suspect: document 10000001 (slot 0) shares blocks 2-5",
       {kBase + 2},
       {kBase, kBase + 1}},
      {"a chain past the file",
       [&](const std::string& p) { Patch(p, next(5), Le16(60000)); },
       "after block 5 (block 5 leads to block 60000, past the block area)",
       all,
       {kBase + 1}},
      {"an entry past the file",
       [&](const std::string& p) { Patch(p, 2 * 1, Le16(60000)); },
       "clear the entry of document 10000002 (slot 1)",
       {kBase, kBase + 2},
       {}},
      {"the unused last entry written",
       [&](const std::string& p) { Patch(p, 0x9FFE, Le16(3)); },
       "clear the unused last directory entry",
       all,
       {kBase + 20479}},
  };
  const fs::path dir = ScratchDir();
  const std::string path = (dir / "NORM_1.DAT").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(path);
    fs::remove_all(path + ".salvage");
    StoreDocs(dir, path, docs);
    c.Apply(path);
    const TBytes damaged = ReadAll(path);
    // The dry run says what it would do and changes nothing, not even a salvage folder.
    const auto plan = container::RepairDataFile(path, false);
    ASSERT_TRUE(plan.Needed());
    EXPECT_TRUE(Mentions(plan, c.Action)) << ::testing::PrintToString(plan.Actions);
    EXPECT_EQ(ReadAll(path), damaged);
    EXPECT_FALSE(fs::exists(path + ".salvage"));

    const auto applied = container::RepairDataFile(path, true);
    std::map<std::uint32_t, TBytes> whole;
    for (auto number : c.Whole) whole[number - kBase] = docs.at(number);
    ExpectHealed(path, damaged, whole);
    std::set<std::uint64_t> salvaged;
    for (const auto& s : applied.Salvage) salvaged.insert(s.DocNumber);
    EXPECT_EQ(salvaged, std::set<std::uint64_t>(c.Salvage.begin(), c.Salvage.end()));
    EXPECT_EQ(Salvaged(path).size(), c.Salvage.size());
    EXPECT_FALSE(container::RepairDataFile(path, false).Needed());
    // The mended file takes stores again.
    container::TKarbexFS store(path, kBase);
    WriteAll(dir / "src.htm", Pattern(9000, 4));
    store.StoreFile(kBase + 3, (dir / "src.htm").string());
    EXPECT_TRUE(container::TKarbexReader(path).Check().empty());
  }
  fs::remove_all(dir);
}

// Two documents of 9,000 bytes; the first one's first block is made to lead into the
// second one's chain. Both keep their bytes, both are named as suspect.
TEST(Repair, AJoinedChainNoLongerCostsTheOtherDocument) {
  const fs::path dir = ScratchDir();
  const std::string path = (dir / "NORM_1.DAT").string();
  const TBytes a = Pattern(9000, 11), b = Pattern(9000, 12);
  StoreDocs(dir, path, {{10000001, a}, {10000002, b}});
  ASSERT_EQ(U16At(ReadAll(path), 2), 4);  // 10000002 starts in block 4: 5 is its second block
  Patch(path, 0xC000 + 4096 + 4094, {0x05, 0x00});
  const TBytes damaged = ReadAll(path);
  const auto plan = container::RepairDataFile(path, true);
  EXPECT_TRUE(Mentions(plan, "suspect: document 10000001 (slot 0) shares blocks 5-6 with document 10000002 (slot 1)"))
      << ::testing::PrintToString(plan.Actions);
  EXPECT_TRUE(Mentions(plan, "suspect: document 10000002 (slot 1) shares blocks 5-6 with document 10000001 (slot 0)"));
  ExpectHealed(path, damaged, {{1, b}});
  // 10000001 reads its first block and then 10000002's last two, as it did before.
  EXPECT_EQ(ReadDoc(path, 10000001), Text(a).substr(0, 4094) + Text(b).substr(4094));
  fs::remove_all(dir);
}

// A salvage file never replaces one that is there; the next free name is taken.
TEST(Repair, SalvageNeverOverwrites) {
  const fs::path dir = ScratchDir();
  const std::string path = (dir / "NORM_1.DAT").string();
  const TBytes a = Pattern(3 * 4094, 21);
  StoreDocs(dir, path, {{kBase, a}});
  Patch(path, 0xC000 + 3 * 4096 + 4094, Le16(2));  // block 3 leads back to block 2: a loop
  fs::create_directories(path + ".salvage");
  WriteAll(path + ".salvage/10000001.htm", Pattern(10, 1));
  WriteAll(path + ".salvage/10000001.1.htm", Pattern(10, 2));
  const auto plan = container::RepairDataFile(path, true);
  ASSERT_EQ(plan.Salvage.size(), 1u);
  EXPECT_EQ(fs::path(plan.Salvage[0].Path), fs::path(path + ".salvage") / "10000001.2.htm");
  EXPECT_TRUE(Mentions(plan, "10000001.2.htm"));
  EXPECT_EQ(ReadAll(path + ".salvage/10000001.htm"), Pattern(10, 1));
  EXPECT_EQ(ReadAll(path + ".salvage/10000001.1.htm"), Pattern(10, 2));
  EXPECT_EQ(ReadAll(path + ".salvage/10000001.2.htm"), a);
  EXPECT_EQ(ReadDoc(path, kBase), Text(a));
  fs::remove_all(dir);
}

// Random damage to the chains of a file with many documents: joins and redirects into
// other chains (first, middle, last block), next fields and entries past the area, loops,
// a file cut short. Documents whose entry and blocks the damage left alone must read
// their bytes; every other entry what it read before, or nothing only when nothing of it
// could be read.
TEST(Repair, RandomChainDamageNeverCostsAReadableByte) {
  const fs::path dir = ScratchDir();
  const std::string path = (dir / "NORM_1.DAT").string();
  std::mt19937_64 rng(20261217);
  auto pick = [&](std::uint64_t below) { return below == 0 ? 0 : rng() % below; };
  const int cases = 120;
  for (int i = 0; i < cases; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    fs::remove(path);
    fs::remove_all(path + ".salvage");
    std::map<std::uint32_t, TBytes> docs;
    const std::uint64_t sizes[] = {1, 100, 4093, 4094, 4095, 8188, 9000, 13000};
    for (int d = 0; d < 8; ++d)
      docs[kBase + static_cast<std::uint32_t>(pick(30))] = Pattern(sizes[pick(std::size(sizes))], i * 31 + d);
    StoreDocs(dir, path, docs);
    TBytes bytes = ReadAll(path);
    // The chains as stored, and what the damage touches.
    std::map<std::uint32_t, std::vector<std::uint32_t>> chains;
    for (const auto& [number, doc] : docs) chains[number - kBase] = Raw(bytes, number - kBase)->Blocks;
    std::set<std::uint32_t> touchedSlots, touchedBlocks;
    auto anyChain = [&]() -> const std::pair<const std::uint32_t, std::vector<std::uint32_t>>& {
      auto it = chains.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(chains.size())));
      return *it;
    };
    auto blockOf = [&](const std::vector<std::uint32_t>& chain) {
      switch (pick(3)) {
        case 0:
          return chain.front();
        case 1:
          return chain[chain.size() / 2];
        default:
          return chain.back();
      }
    };
    std::string what;
    const int damages = 1 + static_cast<int>(pick(3));
    for (int d = 0; d < damages; ++d) {
      const auto& [slot, chain] = anyChain();
      const auto& [otherSlot, other] = anyChain();
      const std::uint32_t block = blockOf(chain);
      const std::uint64_t blocks = (bytes.size() - 0xC000) / 4096;
      auto setNext = [&](std::uint32_t to) {
        const std::uint64_t at = 0xC000 + std::uint64_t{4096} * block + 4094;
        bytes[at] = static_cast<std::uint8_t>(to);
        bytes[at + 1] = static_cast<std::uint8_t>(to >> 8);
        touchedBlocks.insert(block);
        what += " next of " + std::to_string(block) + " := " + std::to_string(to) + ";";
      };
      auto setEntry = [&](std::uint32_t to) {
        bytes[2 * slot] = static_cast<std::uint8_t>(to);
        bytes[2 * slot + 1] = static_cast<std::uint8_t>(to >> 8);
        touchedSlots.insert(slot);
        what += " entry " + std::to_string(slot) + " := " + std::to_string(to) + ";";
      };
      switch (pick(7)) {
        case 0:
        case 1:
          setNext(blockOf(other));
          break;  // join
        case 2:
          setEntry(blockOf(other));
          break;  // redirect
        case 3:
          setNext(chain[pick(chain.size())]);
          break;  // a loop (or a join into itself)
        case 4:
          setNext(static_cast<std::uint32_t>(blocks + pick(5)));
          break;
        case 5:
          setEntry(static_cast<std::uint32_t>(pick(2) ? blocks + pick(5) : 0));
          break;
        default: {  // the file cut short, inside or at a block's edge
          const std::uint64_t keep = 0xC000 + 4096 * (1 + pick(blocks - 1)) + (pick(2) ? 0 : pick(4096));
          bytes.resize(std::min<std::uint64_t>(bytes.size(), keep));
          what += " cut to " + std::to_string(bytes.size()) + ";";
        }
      }
    }
    SCOPED_TRACE(what);
    WriteAll(path, bytes);
    std::map<std::uint32_t, TBytes> intact;
    for (const auto& [slot, chain] : chains) {
      const bool touched = touchedSlots.count(slot) || std::any_of(chain.begin(), chain.end(), [&](std::uint32_t b) {
                             return touchedBlocks.count(b) || 0xC000 + std::uint64_t{4096} * (b + 1) > bytes.size();
                           });
      if (!touched) intact[slot] = docs.at(kBase + slot);
    }
    const auto plan = container::RepairDataFile(path, false);
    EXPECT_EQ(ReadAll(path), bytes) << "the dry run changed the file";
    container::RepairDataFile(path, true);
    ExpectHealed(path, bytes, intact);
    EXPECT_FALSE(container::RepairDataFile(path, false).Needed());
    if (HasFailure()) break;
  }
  fs::remove_all(dir);
}

TEST(Repair, AFileThatReachesNoDocumentIsMadeNewOthersAreRefused) {
  const fs::path dir = ScratchDir();
  const std::string path = (dir / "NORM_2.DAT").string();
  // A data file cut inside its directory: no header, but entries that still name documents.
  TBytes cutInDirectory(0xA000, 0);
  cutInDirectory[6] = 5;
  TBytes cutToTwelve(12, 0);
  cutToTwelve[0] = 1;
  // Its first 64 KiB lost, later blocks still there: no entry reaches them.
  TBytes firstLost(0xC000 + 3 * 16384, 0);
  std::fill(firstLost.begin() + 0xC000 + 16384, firstLost.end(), 'x');
  std::array<std::uint8_t, container::kNewFileSize> fresh{};
  container::NewFileBytes(container::NewHeader(10020001), fresh);
  const TBytes newFile(fresh.begin(), fresh.end());
  const struct {
    const char* Name;
    TBytes Bytes;
    bool MadeNew;
  } cases[] = {
      {"an empty file", {}, true},
      {"a creation that never finished (all zero)", TBytes(container::kNewFileSize, 0), true},
      {"zero header and directory, blocks after them", firstLost, true},
      {"junk where the header belongs", TBytes(0xC010, 'x'), false},
      {"cut inside the directory, entries left", cutInDirectory, false},
      {"cut to 12 bytes, an entry left", cutToTwelve, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(path, c.Bytes);
    if (!c.MadeNew) {
      EXPECT_THROW(container::RepairDataFile(path, true), container::EKarbexError);
      EXPECT_EQ(ReadAll(path), c.Bytes);
      continue;
    }
    const auto dry = container::RepairDataFile(path, false);
    EXPECT_TRUE(dry.Empty);
    EXPECT_TRUE(dry.Needed());
    EXPECT_EQ(ReadAll(path), c.Bytes);
    fs::remove_all(path + ".salvage");
    container::RepairDataFile(path, true);
    // NORM_2.DAT's range gives the base number.
    EXPECT_EQ(ReadAll(path), newFile);
    EXPECT_FALSE(container::RepairDataFile(path, false).Needed());
    // What lay in the blocks is kept beside the file, when there was anything.
    const bool anything = std::any_of(c.Bytes.begin() + std::min<std::size_t>(c.Bytes.size(), 0xD000), c.Bytes.end(),
                                      [](std::uint8_t b) { return b != 0; });
    EXPECT_EQ(fs::exists(path + ".salvage/blocks.bin"), anything);
    if (anything) {
      EXPECT_TRUE(ReadAll(path + ".salvage/blocks.bin") == TBytes(c.Bytes.begin() + 0xD000, c.Bytes.end()));
    }
  }
  // A name no range knows: no base number to make it with, so the next store does.
  const std::string other = (dir / "OTHER.DAT").string();
  WriteAll(other, {});
  const auto plan = container::RepairDataFile(other, true);
  EXPECT_TRUE(plan.Empty);
  EXPECT_FALSE(plan.Needed());
  EXPECT_TRUE(ReadAll(other).empty());
  container::RepairDataFile(other, true, 30000001);
  // A copy: the packed field is unaligned, and EXPECT_EQ takes a reference.
  EXPECT_EQ(std::uint32_t{container::TKarbexReader(other).Header().BaseNumber}, 30000001u);
  fs::remove_all(dir);
}

#ifndef _WIN32
// A power cut at every file-changing call of a repair that clones, cuts and clears: after
// each, every entry reads exactly what it read before the repair (old bytes or their
// identical copies), whatever was cut has its salvage file, and a repair then heals it.
TEST(Repair, APowerCutAnywhereLeavesEveryEntryReadingItsBytes) {
  namespace faults = platform::faults;
  const fs::path dir = ScratchDir();
  const fs::path site = dir / "site";
  fs::create_directories(site);
  const std::string path = (site / "NORM_1.DAT").string();
  // Slot 0 in 1-3, slot 1 in 4-6, slot 2 in 7-8, slot 3 in 9, slot 5 in 10-11, slot 6 in
  // 12-13, slot 7 in 14-15; the copies need more room than the file's four extents have.
  StoreDocs(dir, path,
            {{kBase, Pattern(12000, 31)},
             {kBase + 1, Pattern(9000, 32)},
             {kBase + 2, Pattern(5000, 33)},
             {kBase + 3, Pattern(50, 34)},
             {kBase + 5, Pattern(8000, 35)},
             {kBase + 6, Pattern(8000, 36)},
             {kBase + 7, Pattern(8000, 37)}});
  ASSERT_EQ(fs::file_size(path), 0xC000u + 4 * 16384);
  auto next = [](std::uint32_t block) { return 0xC000 + 4096 * block + 4094; };
  Patch(path, next(1), Le16(5));    // slot 0 joins slot 1's middle
  Patch(path, next(8), Le16(7));    // slot 2 loops
  Patch(path, 2 * 4, Le16(6));      // slot 4 redirected to slot 1's last block
  Patch(path, 2 * 3, Le16(60000));  // slot 3 unreadable
  Patch(path, next(11), Le16(12));  // slots 5 and 6 in one loop: a cut of a block that
  Patch(path, next(13), Le16(10));  // another chain passes
  Patch(path, 2 * 8, Le16(15));     // slot 8 redirected to slot 7's last block, which
  Patch(path, next(15), Le16(17));  // leads past the end, into what the growth adds
  const TBytes damaged = ReadAll(path);
  std::uint64_t cut = 1;
  for (;; ++cut) {
    SCOPED_TRACE("power cut at mutating call " + std::to_string(cut));
    WriteAll(path, damaged);
    fs::remove_all(path + ".salvage");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      faults::StartPowerCutModel(site.string());
      faults::AddRule({.Calls = faults::kMutating, .Nth = cut, .Path = "", .Action = faults::TAction::PowerCut});
      try {
        container::RepairDataFile(path, true);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == faults::kPowerCutExitCode) << code;
    const TBytes now = ReadAll(path);
    const auto salvaged = Salvaged(path);
    for (std::uint32_t slot = 0; slot < 10; ++slot) {
      const auto was = Raw(damaged, slot);
      const auto is = Raw(now, slot);
      if (!was) continue;
      if (!is) {
        EXPECT_TRUE(was->Blocks.empty()) << "slot " << slot;
        continue;
      }
      EXPECT_TRUE(is->Bytes == was->Bytes)
          << "slot " << slot << " reads " << is->Blocks.size() << " blocks, was " << was->Blocks.size();
      // A cut chain (its end changed) has its salvage file on disk.
      if (!was->Complete && is->Complete) {
        EXPECT_TRUE(HasSalvage(salvaged, kBase + slot, was->Bytes)) << "slot " << slot;
      }
    }
    container::RepairDataFile(path, true);
    ExpectHealed(path, damaged, {{1, Pattern(9000, 32)}});
    if (code == 0) break;
  }
  EXPECT_GT(cut, 10u) << "the repair made fewer changes than this file needs";
  fs::remove_all(dir);
}
#endif

}  // namespace
