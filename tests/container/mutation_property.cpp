// Mutated data files: a store, an import run and a repair never make one worse.
//
// Each case takes a data file with a mix of documents (sizes at block edges, free blocks
// scattered by removals and replacements, several extents), damages it at random in one
// or two ways, and classifies each document from the raw bytes: intact when its chain is
// complete, lies in whole blocks of the file (even past the block
// area that the header gives), every block is marked in use, no
// block is shared with another chain, and its bytes equal the ones stored. Then, each on
// its own copy:
//  - a store as `karbex store` makes it (full check): on success the new document reads
//    back exactly and every other intact document still is; on failure the file is
//    byte-identical to before;
//  - an import run over a site holding the file and a few loose documents: intact
//    documents stay intact (or are replaced by a loose document of their number), every
//    loose document is stored or still loose, and the file changes only by heals and stores;
//  - a repair: afterwards the file checks clean, intact documents still are, every entry
//    left reads exactly the blocks' bytes it read before (an entry goes only when not one
//    block of it could be read), and whatever a cut or a cleared entry takes out is in the
//    salvage folder; a file that reaches no document is made new.
//
// Mutations: bitmap bits, directory entries, next fields, ExtentCount, length, magic, base
// number, zeroed ranges, and two that make chains share blocks: a join (a block's next
// field set to the first, a middle or the last block of another chain) and a redirect (a
// directory entry set to such a block).
//
// KARBEX_MUTATIONS sets the number of cases (default 400), KARBEX_MUTATION_SEED the seed,
// KARBEX_MUTATION_CASE runs one case only (for a failure's reproduction),
// KARBEX_MUTATION_VERBOSE prints every case's mutations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "container/reader.h"
#include "container/repair.h"
#include "container/uKarbexFS.h"
#include "converter/core/import_runner.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace testfiles;
using TRng = std::mt19937_64;

constexpr std::uint32_t kBase = 10000001;       // NORM_1.DAT's base in the range table
using TDocs = std::map<std::uint32_t, TBytes>;  // slot -> bytes

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// A number below `below` (0 when it is 0). Plain modulo, not a distribution: the engine's
// output is the same in every standard library, so a case number names the same case.
std::uint32_t Pick(TRng& rng, std::uint32_t below) {
  return below == 0 ? 0 : static_cast<std::uint32_t>(rng() % below);
}

// ---- The raw view: header, directory, bitmap and chains straight from the bytes. ----

struct TView {
  const TBytes& Bytes;
  bool HasHeader() const { return Bytes.size() >= 0xC00C; }
  std::uint32_t Base() const {
    if (!HasHeader()) return 0;
    return Bytes[0xC006] | (Bytes[0xC007] << 8) | (Bytes[0xC008] << 16) | (std::uint32_t{Bytes[0xC009]} << 24);
  }
  std::uint16_t Extents() const { return HasHeader() ? U16At(Bytes, 0xC00A) : 0; }
  bool MagicOk() const { return HasHeader() && std::equal(Bytes.begin() + 0xC000, Bytes.begin() + 0xC006, "KARBEX"); }
  std::uint16_t Entry(std::uint32_t slot) const { return 2 * slot + 1 < Bytes.size() ? U16At(Bytes, 2 * slot) : 0; }
  bool BitSet(std::uint32_t block) const {
    const std::size_t at = 0xA000 + block / 8;
    return at < Bytes.size() && (Bytes[at] & (0x80 >> (block % 8))) != 0;
  }
  std::uint64_t BlockAt(std::uint32_t block) const { return 0xC000 + std::uint64_t{4096} * block; }
  bool BlockInFile(std::uint32_t block) const { return BlockAt(block) + 4096 <= Bytes.size(); }
  std::uint16_t Next(std::uint32_t block) const { return U16At(Bytes, BlockAt(block) + 4094); }

  // The blocks of the chain from first, stopping at a block past the file's whole blocks
  // (or past block 65531), at a repeat, or after limit blocks. complete: it ended in a
  // next field of 0. The header's ExtentCount does not limit it: a header that
  // understates the block area leaves the documents in the blocks it leaves out whole,
  // and a repair keeps them; nothing may overwrite them.
  std::vector<std::uint32_t> Chain(std::uint16_t first, bool& complete) const {
    complete = false;
    std::vector<std::uint32_t> blocks;
    std::set<std::uint32_t> seen;
    const std::uint32_t area = 65532;
    std::uint32_t block = first;
    while (block != 0 && block < area && BlockInFile(block) && seen.insert(block).second && blocks.size() < 70000) {
      blocks.push_back(block);
      block = Next(block);
      if (block == 0) complete = true;
    }
    return blocks;
  }
};

// The slots whose documents are intact in bytes, given what each slot should hold.
std::set<std::uint32_t> IntactSlots(const TBytes& bytes, const TDocs& expected) {
  std::set<std::uint32_t> intact;
  TView view{bytes};
  if (!view.HasHeader()) return intact;
  // Every block that any directory entry's chain reaches, with how many chains reach it.
  std::map<std::uint32_t, int> owners;
  std::map<std::uint32_t, std::vector<std::uint32_t>> chains;
  std::map<std::uint32_t, bool> completes;
  // Slot 20479's entry is never a document's (it is never written), so it claims nothing.
  for (std::uint32_t slot = 0; slot <= 20478; ++slot) {
    const std::uint16_t first = view.Entry(slot);
    if (first == 0) continue;
    bool complete = false;
    chains[slot] = view.Chain(first, complete);
    completes[slot] = complete;
    for (auto block : chains[slot]) ++owners[block];
  }
  for (const auto& [slot, doc] : expected) {
    auto found = chains.find(slot);
    if (found == chains.end() || !completes[slot]) continue;
    const auto& blocks = found->second;
    if (blocks.size() != container::BlocksFor(doc.size())) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < blocks.size(); ++i) {
      const std::uint32_t block = blocks[i];
      ok = view.BitSet(block) && owners[block] == 1;
      const std::uint64_t at = view.BlockAt(block);
      for (std::size_t k = 0; ok && k < 4094; ++k) {
        const std::size_t pos = i * 4094 + k;
        ok = bytes[at + k] == (pos < doc.size() ? doc[pos] : 0);
      }
    }
    if (ok) intact.insert(slot);
  }
  return intact;
}

// ---- Building the data files. ----

struct TBuilt {
  TBytes Bytes;
  TDocs Docs;
};

// A file with documents whose sizes lie around block edges, some replaced and some
// removed so that the free blocks are scattered, over two or more extents.
TBuilt Build(const fs::path& dir, unsigned variant) {
  TRng rng(0xB111D + variant);
  const fs::path data = dir / ("built" + std::to_string(variant) + ".DAT");
  const fs::path source = dir / "source.htm";
  fs::remove(data);
  const std::uint64_t edges[] = {0, 1, 100, 4093, 4094, 4095, 8187, 8188, 8189, 12282, 12283, 3 * 4094 + 700};
  TDocs docs;
  container::TKarbexFS file(data.string(), kBase);
  auto store = [&](std::uint32_t slot, std::uint64_t size) {
    TBytes bytes = Pattern(size, variant * 1000 + slot * 7 + static_cast<unsigned>(size));
    WriteAll(source, bytes);
    file.StoreFile(kBase + slot, source.string());
    docs[slot] = std::move(bytes);
  };
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 14; ++i) {
    // Mostly low slots, now and then the highest one.
    const std::uint32_t slot = Pick(rng, 10) == 0 ? 20478 - Pick(rng, 3) : Pick(rng, 60);
    store(slot, edges[Pick(rng, std::size(edges))]);
    slots.push_back(slot);
  }
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t slot = slots[Pick(rng, static_cast<std::uint32_t>(slots.size()))];
    if (docs.count(slot)) {
      file.RemoveFile(kBase + slot);
      docs.erase(slot);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (docs.empty()) break;
    auto it = docs.begin();
    std::advance(it, Pick(rng, static_cast<std::uint32_t>(docs.size())));
    store(it->first, edges[Pick(rng, std::size(edges))]);
  }
  return {ReadAll(data), docs};
}

// ---- Mutations. ----

void PutLe16(TBytes& bytes, std::uint64_t at, std::uint16_t v) {
  if (at + 1 < bytes.size()) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

// A block number that is likely to matter: 0, one in use, one free in the area, just past
// the area, far past it, 65535.
std::uint16_t InterestingBlock(TRng& rng, const TBytes& bytes) {
  TView view{bytes};
  const std::uint32_t area = view.HasHeader() ? std::min<std::uint32_t>(view.Extents() * 4u, 65535) : 4;
  switch (Pick(rng, 7)) {
    case 0:
      return 0;
    case 1:
      return static_cast<std::uint16_t>(area);
    case 2:
      return static_cast<std::uint16_t>(area + 1 + Pick(rng, 8));
    case 3:
      return static_cast<std::uint16_t>(Pick(rng, 65536));
    case 4:
      return 65535;
    default:
      return static_cast<std::uint16_t>(area > 1 ? 1 + Pick(rng, area - 1) : 1);
  }
}

// The kinds of mutation: the first 12 were all there was before joins and redirects (cases
// found then are replayed with those alone, so that they stay the same cases).
constexpr unsigned kKindsBeforeJoins = 12;
constexpr unsigned kKinds = 14;

// The readable chains of the documents in bytes now, by slot (non-empty ones only).
std::map<std::uint32_t, std::vector<std::uint32_t>> DocumentChains(const TBytes& bytes, const TDocs& docs) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> chains;
  TView view{bytes};
  for (const auto& [slot, doc] : docs) {
    bool complete = false;
    auto blocks = view.Chain(view.Entry(slot), complete);
    if (!blocks.empty()) chains[slot] = std::move(blocks);
  }
  return chains;
}

// The first, a middle or the last block of chain.
std::uint32_t SomeBlockOf(TRng& rng, const std::vector<std::uint32_t>& chain, std::string& which) {
  switch (Pick(rng, 3)) {
    case 0:
      which = "first";
      return chain.front();
    case 1:
      which = "middle";
      return chain[chain.size() / 2];
    default:
      which = "last";
      return chain.back();
  }
}

// Applies one random mutation (of the first kinds kinds) to bytes and returns its description.
std::string Mutate(TRng& rng, TBytes& bytes, const TDocs& docs, unsigned kinds) {
  std::ostringstream what;
  TView view{bytes};
  const std::uint32_t area = view.HasHeader() ? std::min<std::uint32_t>(view.Extents() * 4u, 65536) : 4;
  auto bitBlock = [&]() -> std::uint32_t {
    switch (Pick(rng, 5)) {
      case 0:
        return 0;
      case 1:
        return area + Pick(rng, 12);  // just past the area
      case 2:
        return Pick(rng, 65536);
      default:
        return Pick(rng, area);
    }
  };
  const unsigned kind = Pick(rng, kinds);
  switch (kind) {
    case 12:
    case 13: {  // join / redirect: into the first, a middle or the last block of another chain
      const auto chains = DocumentChains(bytes, docs);
      if (chains.size() < 2) {
        what << "(no two chains to join)";
        break;
      }
      auto pickChain = [&]() {
        auto it = chains.begin();
        std::advance(it, Pick(rng, static_cast<std::uint32_t>(chains.size())));
        return it;
      };
      const auto from = pickChain();
      auto into = pickChain();
      if (into == from) into = std::next(into) == chains.end() ? chains.begin() : std::next(into);
      std::string which, whichFrom;
      const std::uint32_t target = SomeBlockOf(rng, into->second, which);
      if (kind == 12) {
        const std::uint32_t block = SomeBlockOf(rng, from->second, whichFrom);
        PutLe16(bytes, 0xC000 + std::uint64_t{4096} * block + 4094, static_cast<std::uint16_t>(target));
        what << "join: next of block " << block << " (" << whichFrom << " of slot " << from->first << ") := " << target
             << " (" << which << " of slot " << into->first << ")";
      } else {
        // Mostly a document's entry, now and then an empty slot's.
        const std::uint32_t slot = Pick(rng, 4) == 0 ? Pick(rng, 70) : from->first;
        PutLe16(bytes, 2 * slot, static_cast<std::uint16_t>(target));
        what << "redirect: directory entry " << slot << " := " << target << " (" << which << " of slot " << into->first
             << ")";
      }
      break;
    }
    case 0:
    case 1: {  // flip, clear or set a bitmap bit
      const std::uint32_t block = bitBlock();
      const unsigned how = Pick(rng, 3);
      const std::size_t at = 0xA000 + block / 8;
      what << (at < bytes.size() ? "" : "(past the end) ");
      if (at >= bytes.size()) break;
      auto& byte = bytes[at];
      const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (block % 8));
      byte = static_cast<std::uint8_t>(how == 0 ? byte ^ mask : how == 1 ? byte & ~mask : byte | mask);
      what << (how == 0 ? "flip" : how == 1 ? "clear" : "set") << " bitmap bit of block " << block;
      break;
    }
    case 2: {  // a directory entry
      std::uint32_t slot;
      const unsigned how = Pick(rng, 4);
      if (how == 0 && !docs.empty()) {
        auto it = docs.begin();
        std::advance(it, Pick(rng, static_cast<std::uint32_t>(docs.size())));
        slot = it->first;
      } else if (how == 1) {
        slot = 20479;
      } else {
        slot = Pick(rng, 70);
      }
      const std::uint16_t block = InterestingBlock(rng, bytes);
      PutLe16(bytes, 2 * slot, block);
      what << "directory entry " << slot << " := " << block;
      break;
    }
    case 3:
    case 4: {  // a block's next field
      const std::uint32_t block = area > 1 ? 1 + Pick(rng, area - 1) : 1;
      const std::uint16_t next = Pick(rng, 5) == 0 ? static_cast<std::uint16_t>(block) : InterestingBlock(rng, bytes);
      PutLe16(bytes, 0xC000 + std::uint64_t{4096} * block + 4094, next);
      what << "next of block " << block << " := " << next;
      break;
    }
    case 5: {  // ExtentCount
      const std::uint16_t now = view.Extents();
      const std::uint16_t values[] = {0,
                                      static_cast<std::uint16_t>(now - 1),
                                      static_cast<std::uint16_t>(now + 1),
                                      static_cast<std::uint16_t>(now + 5),
                                      16383,
                                      16384,
                                      65535,
                                      static_cast<std::uint16_t>(Pick(rng, 65536))};
      const std::uint16_t v = values[Pick(rng, std::size(values))];
      PutLe16(bytes, 0xC00A, v);
      what << "ExtentCount " << now << " := " << v;
      break;
    }
    case 6: {  // truncate
      const std::uint64_t size = bytes.size();
      const std::uint64_t lengths[] = {
          0,     12,       0xA000,      0xC000,       0xC00B,           0xC00C,
          65536, size - 1, size - 4096, size - 16384, size - 16384 + 1, Pick(rng, static_cast<std::uint32_t>(size))};
      const std::uint64_t to = std::min(size, lengths[Pick(rng, std::size(lengths))]);
      bytes.resize(to);
      what << "truncate " << size << " -> " << to;
      break;
    }
    case 7: {  // lengthen, with zeros or with junk
      const std::uint64_t adds[] = {1, 4095, 4096, 16383, 16384, 16384 + 100, 3 * 16384, Pick(rng, 100000) + 1};
      const std::uint64_t add = adds[Pick(rng, std::size(adds))];
      const bool junk = Pick(rng, 2) == 0;
      for (std::uint64_t i = 0; i < add; ++i) bytes.push_back(junk ? static_cast<std::uint8_t>(Pick(rng, 256)) : 0);
      what << "lengthen by " << add << (junk ? " junk" : " zero") << " bytes";
      break;
    }
    case 8: {  // the magic
      const std::uint32_t at = 0xC000 + Pick(rng, 6);
      if (at >= bytes.size()) {
        what << "magic past the end";
        break;
      }
      const std::uint8_t v =
          Pick(rng, 2) ? static_cast<std::uint8_t>(bytes[at] ^ 0x20) : static_cast<std::uint8_t>(Pick(rng, 256));
      bytes[at] = v;
      what << "magic byte " << at - 0xC000 << " := " << unsigned{v};
      break;
    }
    case 9: {  // the base number
      const std::uint32_t base = view.Base();
      const std::uint32_t values[] = {
          base + 1, base - 1, base + 20000, base + Pick(rng, 40), 0, 0xFFFFFFFFu, static_cast<std::uint32_t>(rng())};
      const std::uint32_t v = values[Pick(rng, std::size(values))];
      for (std::size_t i = 0; i < 4 && 0xC006 + i < bytes.size(); ++i)
        bytes[0xC006 + i] = static_cast<std::uint8_t>(v >> (8 * i));
      what << "base number := " << v;
      break;
    }
    default: {  // zero a range, mostly in the directory, the bitmap or the header's block
      if (bytes.empty()) {
        what << "zero nothing (empty file)";
        break;
      }
      const std::uint64_t end = bytes.size();
      const std::uint64_t regions[][2] = {
          {0, std::min<std::uint64_t>(end, 0xA000)},
          {std::min<std::uint64_t>(end - 1, 0xA000), std::min<std::uint64_t>(end, 0xC000)},
          {std::min<std::uint64_t>(end - 1, 0xC000), std::min<std::uint64_t>(end, 0xD000)},
          {0, end}};
      const auto& region = regions[Pick(rng, std::size(regions))];
      const std::uint64_t from = region[0] + Pick(rng, static_cast<std::uint32_t>(region[1] - region[0]));
      const std::uint64_t lengths[] = {1, 2, 12, 100, 4096, Pick(rng, 20000) + 1};
      const std::uint64_t to = std::min<std::uint64_t>(bytes.size(), from + lengths[Pick(rng, std::size(lengths))]);
      std::fill(bytes.begin() + from, bytes.begin() + to, 0);
      what << "zero " << from << ".." << to;
      break;
    }
  }
  return what.str();
}

// ---- The checks. ----

class TQuietReporter : public converter::TRunReporter {
public:
  void Log(const std::string& text) override { Lines.push_back(text); }
  void Step() override {}
  void ResetProgress() override {}
  std::vector<std::string> Lines;
};

struct TCounts {
  std::size_t Cases = 0, StoresOk = 0, StoresRefused = 0, StoresClearedDamagedEntry = 0, ImportsChanged = 0,
              LooseStored = 0, RepairsApplied = 0, RepairsRefused = 0, Worse = 0;
};

struct TCase {
  std::string Name;  // seed, case, mutations: all a failure's reader needs
  std::vector<std::string> Faults;
  void Fault(const std::string& text) { Faults.push_back(text); }
};

// A store that replaces a document whose chain loops or shares a block fails after it
// has cleared that document's entry (the old chain's blocks stay in use, so nothing can
// be overwritten, and the next store of that number finds the slot empty). True when
// that is the only change: the failure names the number, the document was not intact,
// and the file differs from before only in that entry, now 0.
bool OnlyEntryCleared(const TBytes& before, const TBytes& after, std::uint32_t slot, std::uint32_t number,
                      const std::string& error, const std::set<std::uint32_t>& intact) {
  if (error.find("Damaged block chain of document " + std::to_string(number) + " ") == std::string::npos) return false;
  if (intact.count(slot) || slot > 20478 || before.size() != after.size()) return false;
  TBytes expect = before;
  PutLe16(expect, 2 * slot, 0);
  return expect == after;
}

// (a) a store as `karbex store` makes it.
void CheckStore(TRng& rng, const fs::path& dir, const TBytes& mutated, const TDocs& docs,
                const std::set<std::uint32_t>& intact, TCase& c, TCounts& counts) {
  const fs::path data = dir / "store.DAT";
  const fs::path source = dir / "new.htm";
  WriteAll(data, mutated);
  const std::uint64_t sizes[] = {0, 1, 4093, 4094, 4095, 8188, 8189, 20000, 70000};
  const TBytes newDoc = Pattern(sizes[Pick(rng, std::size(sizes))], static_cast<unsigned>(rng()));
  WriteAll(source, newDoc);
  // Under a slot that holds a document now or an empty one, relative to the file's own base.
  const std::uint32_t base = TView{mutated}.HasHeader() ? TView{mutated}.Base() : kBase;
  std::uint32_t slot = Pick(rng, 80);
  if (Pick(rng, 2) == 0 && !docs.empty()) {
    auto it = docs.begin();
    std::advance(it, Pick(rng, static_cast<std::uint32_t>(docs.size())));
    slot = it->first;
  }
  const std::uint32_t number = base + slot;
  std::string error;
  try {
    container::TKarbexFS file(data.string(), kBase);
    file.SetSessionOptions({.FullCheck = true});
    file.StoreFile(number, source.string());
  } catch (const std::exception& e) {
    error = e.what();
  }
  const TBytes after = ReadAll(data);
  if (!error.empty()) {
    ++counts.StoresRefused;
    if (after != mutated) {
      if (OnlyEntryCleared(mutated, after, slot, number, error, intact)) {
        ++counts.StoresClearedDamagedEntry;
        if (std::getenv("KARBEX_MUTATION_VERBOSE"))
          std::cout << "  the store cleared the entry of damaged " << number << "\n";
      } else {
        c.Fault("store of " + std::to_string(number) + " failed (" + error + ") but changed the file");
      }
    }
    return;
  }
  ++counts.StoresOk;
  const std::uint32_t newSlot = number - TView{after}.Base();
  TDocs expect = docs;
  expect[newSlot] = newDoc;
  const auto now = IntactSlots(after, expect);
  if (!now.count(newSlot)) c.Fault("stored document " + std::to_string(number) + " does not read back whole");
  for (auto s : intact) {
    if (s != newSlot && !now.count(s))
      c.Fault("store of " + std::to_string(number) + " broke intact slot " + std::to_string(s));
  }
}

// (b) an import run over a site holding the file as OTHER/NORM_1.DAT.
void CheckImport(TRng& rng, const fs::path& dir, const TBytes& mutated, const TDocs& docs,
                 const std::set<std::uint32_t>& intact, TCase& c, TCounts& counts) {
  const fs::path site = dir / "site";
  fs::remove_all(site);
  fs::create_directories(site / "OTHER");
  const fs::path data = site / "OTHER" / "NORM_1.DAT";
  WriteAll(data, mutated);
  std::map<std::uint32_t, TBytes> loose;  // document number -> bytes
  const unsigned looseCount = 1 + Pick(rng, 4);
  for (unsigned i = 0; i < looseCount; ++i) {
    std::uint32_t slot = Pick(rng, 80);
    if (Pick(rng, 3) == 0 && !docs.empty()) {
      auto it = docs.begin();
      std::advance(it, Pick(rng, static_cast<std::uint32_t>(docs.size())));
      // NORM_1.DAT's range ends at slot 19999; higher numbers belong to NORM_2.DAT.
      if (it->first < 20000) slot = it->first;
    }
    const std::uint64_t sizes[] = {0, 5, 4094, 4095, 9000};
    loose[kBase + slot] = Pattern(sizes[Pick(rng, std::size(sizes))], static_cast<unsigned>(rng()));
  }
  for (const auto& [number, bytes] : loose) WriteAll(site / "OTHER" / (std::to_string(number) + ".htm"), bytes);

  TQuietReporter reporter;
  converter::TRunStats stats;
  {
    converter::TImportRunner runner(site.string() + "/");
    runner.RunImport(reporter, stats);
  }
  const TBytes after = ReadAll(data);
  if (after != mutated) ++counts.ImportsChanged;
  TView was{mutated}, now{after};
  auto log = [&] {
    std::string all;
    for (const auto& line : reporter.Lines) all += "\n    " + line;
    return all;
  };

  // The run's store of that number failed on the old copy's damaged chain (see OnlyEntryCleared).
  auto damagedChain = [&](std::uint32_t number) {
    const std::string text = "Damaged block chain of document " + std::to_string(number) + " ";
    return std::any_of(reporter.Lines.begin(), reporter.Lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  const bool headerBefore = was.HasHeader() && was.MagicOk();
  const bool madeNew = !headerBefore;  // an empty or never finished file is made new
  // Slots that a loose document now occupies, by the file's own base afterwards.
  std::map<std::uint32_t, TBytes> storedSlots;
  for (const auto& [number, bytes] : loose) {
    const fs::path src = site / "OTHER" / (std::to_string(number) + ".htm");
    const bool stillLoose = fs::exists(src);
    bool stored = false;
    if (now.HasHeader()) {
      const std::uint32_t slot = number - now.Base();
      if (slot <= 20478) stored = IntactSlots(after, {{slot, bytes}}).count(slot) == 1;
    }
    if (stillLoose && ReadAll(src) != bytes) c.Fault("loose document " + std::to_string(number) + " changed" + log());
    if (!stillLoose && !stored) c.Fault("loose document " + std::to_string(number) + " deleted but not stored" + log());
    if (stored) {
      if (std::getenv("KARBEX_MUTATION_VERBOSE") && intact.count(number - now.Base())) {
        std::cout << "  the import replaced slot " << number - now.Base() << " with " << number << " (file base "
                  << now.Base() << ")\n";
      }
      storedSlots[number - now.Base()] = bytes;
      ++counts.LooseStored;
    }
  }
  if (after == mutated) return;
  if (!now.HasHeader() || !now.MagicOk()) {
    c.Fault("import left a file without a valid header" + log());
    return;
  }
  if (!madeNew) {
    if (now.Base() != was.Base()) c.Fault("import changed the base number" + log());
    if (now.Extents() < was.Extents()) c.Fault("import lowered ExtentCount" + log());
    // Directory entries change only where a loose document was stored, or the unused last one.
    for (std::uint32_t slot = 0; slot < 20480; ++slot) {
      if (was.Entry(slot) != now.Entry(slot) && slot != 20479 && !storedSlots.count(slot) &&
          !(now.Entry(slot) == 0 && !intact.count(slot) && damagedChain(now.Base() + slot))) {
        c.Fault("import changed directory entry " + std::to_string(slot) + " where nothing was stored" + log());
      }
    }
    if (after.size() < mutated.size() && after.size() != container::DataFileLength(now.Extents())) {
      c.Fault("import cut the file to " + std::to_string(after.size()) + ", not to its header's length" + log());
    }
    if (storedSlots.empty()) {
      // Nothing stored: only heals, which never mark a block in use or write a block.
      for (std::uint32_t block = 0; block < 65536; ++block) {
        if (!was.BitSet(block) && now.BitSet(block))
          c.Fault("import marked block " + std::to_string(block) + " in use without a store" + log());
      }
      const std::uint64_t common = std::min(after.size(), mutated.size());
      if (!std::equal(after.begin() + std::min<std::uint64_t>(common, 0xC000), after.begin() + common,
                      mutated.begin() + std::min<std::uint64_t>(common, 0xC000))) {
        c.Fault("import wrote into the block area without a store" + log());
      }
      if (after.size() > mutated.size()) c.Fault("import grew the file without a store" + log());
    }
  }
  // Every document that was intact still is, unless a loose document of its number replaced it.
  TDocs expect;
  for (auto s : intact) expect[s] = docs.at(s);
  const auto still = IntactSlots(after, expect);
  for (auto s : intact) {
    if (!still.count(s) && !storedSlots.count(s)) c.Fault("import broke intact slot " + std::to_string(s) + log());
  }
}

// What an entry reads from bytes: the data bytes of its chain's blocks (as TView::Chain
// follows it, which is how far a repair follows it too); none for an empty entry.
struct TReading {
  bool Entry = false;
  bool Complete = false;
  std::size_t Blocks = 0;
  std::string Bytes;
};

TReading Reading(const TBytes& bytes, std::uint32_t slot) {
  TView view{bytes};
  TReading r;
  const std::uint16_t first = view.Entry(slot);
  if (first == 0) return r;
  r.Entry = true;
  const auto blocks = view.Chain(first, r.Complete);
  r.Blocks = blocks.size();
  for (auto block : blocks) {
    const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(view.BlockAt(block));
    r.Bytes.append(at, at + 4094);
  }
  return r;
}

// The same, without the zeros after the end in the last block: a salvage file's bytes.
std::string Trimmed(const TReading& r) {
  std::string bytes = r.Bytes;
  const std::size_t keep = r.Blocks > 0 ? (r.Blocks - 1) * 4094 : 0;
  while (bytes.size() > keep && bytes.back() == 0) bytes.pop_back();
  return bytes;
}

// (c) a repair that applies its plan, on a file named as in the site (so that a file that
// reaches no document is made new with its range's base number).
void CheckRepair(const fs::path& dir, const TBytes& mutated, const TDocs& docs, const std::set<std::uint32_t>& intact,
                 TCase& c, TCounts& counts) {
  const fs::path folder = dir / "repair";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path data = folder / "NORM_1.DAT";
  const fs::path salvage = folder / "NORM_1.DAT.salvage";
  WriteAll(data, mutated);
  container::TRepairPlan plan;
  try {
    plan = container::RepairDataFile(data.string(), true);
  } catch (const container::EKarbexError& e) {
    ++counts.RepairsRefused;
    if (ReadAll(data) != mutated) c.Fault(std::string("repair failed (") + e.what() + ") but changed the file");
    if (fs::exists(salvage)) c.Fault("repair failed but wrote a salvage folder");
    return;
  }
  ++counts.RepairsApplied;
  const TBytes after = ReadAll(data);
  if (plan.Empty) {
    // It reaches no document: made new, with NORM_1.DAT's base number.
    std::array<std::uint8_t, container::kNewFileSize> fresh{};
    container::NewFileBytes(container::NewHeader(kBase), fresh);
    if (!plan.MakeNew || after != TBytes(fresh.begin(), fresh.end())) c.Fault("repair did not make an empty file new");
    // What lay in its blocks went to the salvage folder.
    const auto blocks = mutated.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(mutated.size(), 0xD000));
    if (std::any_of(blocks, mutated.end(), [](std::uint8_t b) { return b != 0; }) &&
        ReadAll(salvage / "blocks.bin") != TBytes(blocks, mutated.end())) {
      c.Fault("repair made the file new, but what lay in its blocks is not in the salvage folder");
    }
    return;
  }
  try {
    const auto findings = container::TKarbexReader(data.string()).Check();
    for (const auto& f : findings) c.Fault("after repair: " + f);
  } catch (const std::exception& e) {
    c.Fault(std::string("after repair the file cannot be read: ") + e.what());
  }
  const auto still = IntactSlots(after, docs);
  for (auto s : intact) {
    if (!still.count(s)) c.Fault("repair broke intact slot " + std::to_string(s));
  }
  // Every salvage file's bytes, by document number.
  std::multimap<std::uint64_t, std::string> salvaged;
  if (fs::exists(salvage)) {
    for (const auto& entry : fs::directory_iterator(salvage)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;  // blocks.bin: no document's
      const TBytes bytes = ReadAll(entry.path());
      salvaged.emplace(std::stoull(name.substr(0, name.find('.'))), std::string(bytes.begin(), bytes.end()));
    }
  }
  auto isSalvaged = [&](std::uint64_t number, const std::string& bytes) {
    auto [from, to] = salvaged.equal_range(number);
    return std::any_of(from, to, [&](const auto& kv) { return kv.second == bytes; });
  };
  const std::uint32_t base = TView{mutated}.Base();
  for (std::uint32_t slot = 0; slot < 20480; ++slot) {
    const TReading was = Reading(mutated, slot);
    if (!was.Entry) continue;
    const TReading now = Reading(after, slot);
    const std::string label = "slot " + std::to_string(slot);
    if (slot == 20479) {
      if (now.Entry) c.Fault("repair left the unused last entry");
    } else if (!now.Entry) {
      if (was.Blocks > 0)
        c.Fault("repair cleared " + label + ", of which " + std::to_string(was.Blocks) + " blocks could be read");
    } else if (now.Bytes != was.Bytes) {
      c.Fault("after repair " + label + " reads other bytes than before (" + std::to_string(now.Blocks) +
              " blocks, was " + std::to_string(was.Blocks) + ")");
    }
    // Cut or cleared with something to read: its bytes are in the salvage folder.
    if (was.Blocks > 0 && (!was.Complete || !now.Entry) && !isSalvaged(std::uint64_t{base} + slot, Trimmed(was))) {
      c.Fault("repair took out what " + label + " read, and it is not in the salvage folder");
    }
  }
  for (const auto& [number, bytes] : salvaged) {
    if (std::none_of(plan.Salvage.begin(), plan.Salvage.end(), [&](const auto& s) { return s.DocNumber == number; })) {
      c.Fault("a salvage file for " + std::to_string(number) + " that the repair did not name");
    }
  }
}

TCounts RunCases(std::uint64_t seed, const std::vector<std::uint64_t>& cases, bool print, unsigned kinds = kKinds) {
  const fs::path dir = ScratchDir();
  std::vector<TBuilt> built;
  for (unsigned v = 0; v < 3; ++v) {
    built.push_back(Build(dir, v));
    // The fixture itself: every document intact, two or more extents.
    const auto intact = IntactSlots(built.back().Bytes, built.back().Docs);
    EXPECT_EQ(intact.size(), built.back().Docs.size()) << "variant " << v;
    EXPECT_GE(TView{built.back().Bytes}.Extents(), 2) << "variant " << v;
  }
  TCounts counts;
  for (const std::uint64_t i : cases) {
    TRng rng(seed * 1000003u + i);
    const TBuilt& base = built[i % built.size()];
    TBytes mutated = base.Bytes;
    TCase c;
    c.Name = "seed " + std::to_string(seed) + " case " + std::to_string(i) + " (variant " +
             std::to_string(i % built.size()) + "):";
    const unsigned mutations = Pick(rng, 4) == 0 ? 2 : 1;
    for (unsigned m = 0; m < mutations; ++m) c.Name += " " + Mutate(rng, mutated, base.Docs, kinds) + ";";
    if (std::getenv("KARBEX_MUTATION_VERBOSE")) std::cout << c.Name << "\n";
    const auto intact = IntactSlots(mutated, base.Docs);
    CheckStore(rng, dir, mutated, base.Docs, intact, c, counts);
    CheckImport(rng, dir, mutated, base.Docs, intact, c, counts);
    CheckRepair(dir, mutated, base.Docs, intact, c, counts);
    ++counts.Cases;
    if (!c.Faults.empty()) {
      ++counts.Worse;
      std::string text = c.Name;
      for (const auto& f : c.Faults) text += "\n  " + f;
      ADD_FAILURE() << text;
    }
  }
  fs::remove_all(dir);
  if (print) {
    std::cout << "mutations " << counts.Cases << ", stores succeeded " << counts.StoresOk << ", refused "
              << counts.StoresRefused << " (of which " << counts.StoresClearedDamagedEntry
              << " cleared the entry of a damaged document they replace); imports that changed the file "
              << counts.ImportsChanged << ", loose documents stored " << counts.LooseStored << "; repairs applied "
              << counts.RepairsApplied << ", refused " << counts.RepairsRefused << "; made worse " << counts.Worse
              << "\n";
  }
  return counts;
}

std::vector<std::uint64_t> Range(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> cases(count);
  for (std::uint64_t i = 0; i < count; ++i) cases[i] = first + i;
  return cases;
}

TEST(Mutation, StoreImportAndRepairNeverMakeADamagedFileWorse) {
  const std::uint64_t seed = EnvNumber("KARBEX_MUTATION_SEED", 20261216);
  if (const char* one = std::getenv("KARBEX_MUTATION_CASE"); one && *one) {
    RunCases(seed, {std::strtoull(one, nullptr, 10)}, true);
    return;
  }
  const TCounts counts = RunCases(seed, Range(0, EnvNumber("KARBEX_MUTATIONS", 400)), true);
  // The mutations must reach both outcomes of a store, or the run proves little.
  EXPECT_GT(counts.StoresOk, 0u);
  EXPECT_GT(counts.StoresRefused, 0u);
}

// Cases of seed 20261216 that once went wrong, kept whatever the default count becomes:
// 107 (cut to 46669 bytes), 198 (cut to 49152), 233 (cut to 40960): a repair called
// these files empty, "the next store makes it new", though their directories still
// named documents and every store refused them; 152 (a chain that loops into itself):
// the store that replaces that document fails and clears its entry, nothing more.
TEST(Mutation, CasesThatOnceWentWrong) {
  const TCounts counts = RunCases(20261216, {107, 198, 233, 152}, false, kKindsBeforeJoins);
  EXPECT_EQ(counts.RepairsRefused, 3u);
  EXPECT_EQ(counts.StoresClearedDamagedEntry, 1u);
}

// The range table gives NORM_1.DAT the base number 10000001. A data file under that name
// whose header says 10000002 numbers every slot one higher: an import that trusts it
// stores 10000030.htm over the document the site knows as 10000029. The run should
// refuse such a file (as any damaged one) and leave the loose document.
TEST(Mutation, ImportRefusesADataFileWhoseBaseIsNotItsRanges) {
  const fs::path dir = ScratchDir();
  const fs::path data = dir / "site" / "OTHER" / "NORM_1.DAT";
  const fs::path loose = dir / "site" / "OTHER" / "10000030.htm";
  fs::create_directories(data.parent_path());
  WriteAll(dir / "doc.htm", Pattern(5000, 29));
  {
    container::TKarbexFS file(data.string(), kBase);
    file.StoreFile(10000029, (dir / "doc.htm").string());
  }
  Patch(data, 0xC006, {0x82, 0x96, 0x98, 0x00});  // 10000002
  const TBytes before = ReadAll(data);
  WriteAll(loose, Pattern(300, 30));
  TQuietReporter reporter;
  converter::TImportRunner runner((dir / "site").string() + "/");
  runner.RunImport(reporter);
  EXPECT_TRUE(ReadAll(data) == before) << "the data file was written";
  EXPECT_TRUE(fs::exists(loose)) << "10000030.htm was stored and deleted";
  fs::remove_all(dir);
}

}  // namespace
