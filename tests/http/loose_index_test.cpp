// The index of loose documents against a real folder: a quiet folder is listed once and
// then answers without a look, and every change to the folder (a loose file written or
// taken away, the folder put aside for another) is seen by the very next read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "container/uKarbexFS.h"
#include "http/loose_index.h"
#include "http/site.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using http::TLooseIndex;
using namespace testfiles;

// Puts a folder's modification time an hour back: as quiet as a folder between imports.
#ifdef _WIN32
// The C library's way sets no time on a folder on Windows (it opens files only).
void MakeQuiet(const fs::path& folder) {
  HANDLE handle = ::CreateFileW(folder.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  ticks.QuadPart -= 36'000'000'000ULL;  // an hour in 100 ns steps
  FILETIME past{ticks.LowPart, ticks.HighPart};
  EXPECT_TRUE(::SetFileTime(handle, nullptr, nullptr, &past));
  ::CloseHandle(handle);
}
#else
void MakeQuiet(const fs::path& folder) {
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
}
#endif

class LooseIndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = ScratchDir();
    fs::create_directories(FDir / "OTHER");
    WriteAll(FDir / "src.htm", Pattern(9000, 5));
    container::TKarbexFS((FDir / "OTHER" / "NORM_1.DAT").string(), 10000001)
        .StoreFile(10000007, (FDir / "src.htm").string());
    fs::remove(FDir / "src.htm");
  }
  void TearDown() override { fs::remove_all(FDir); }

  // The body the site reader gives for OTHER/<number>.htm, or "<none>".
  std::string Read(http::TSiteReader& reader, std::uint32_t number) {
    http::TTarget target;
    target.Kind = http::TTarget::TKind::Document;
    target.Folder = "OTHER/";
    target.Number = number;
    std::string body;
    http::TFoundDocument found;
    return reader.Find(target, body, found) ? body : "<none>";
  }
  static std::string Text(const TBytes& bytes) { return {bytes.begin(), bytes.end()}; }

  fs::path FDir;
};

TEST_F(LooseIndexTest, AQuietFolderIsListedOnceAndAnswersByNumber) {
  WriteAll(FDir / "OTHER" / "10000003.htm", Pattern(10, 1));
  WriteAll(FDir / "OTHER" / "10000004.HTM", Pattern(10, 1));  // a file system that ignores case opens it
  fs::create_directories(FDir / "OTHER" / "10000006.htm");    // a name is all the index knows
  WriteAll(FDir / "OTHER" / "1000000a.htm", Pattern(10, 1));
  WriteAll(FDir / "OTHER" / "100000003.htm", Pattern(10, 1));
  TLooseIndex index((FDir / "OTHER" / "").string());
  // Just written: the folder is not quiet yet, and nothing is listed.
  EXPECT_EQ(index.Lookup(10000003), TLooseIndex::TAnswer::Unknown);
  EXPECT_EQ(index.Listings(), 0u);

  MakeQuiet(FDir / "OTHER");
  const struct {
    std::uint32_t Number;
    TLooseIndex::TAnswer Answer;
  } cases[] = {
      {10000003, TLooseIndex::TAnswer::Present}, {10000004, TLooseIndex::TAnswer::Present},
      {10000006, TLooseIndex::TAnswer::Present}, {10000005, TLooseIndex::TAnswer::Absent},
      {10000007, TLooseIndex::TAnswer::Absent},  {100000003, TLooseIndex::TAnswer::Absent},
  };
  for (const auto& c : cases) EXPECT_EQ(index.Lookup(c.Number), c.Answer) << c.Number;
  EXPECT_EQ(index.Listings(), 1u);

  // A loose file written into the listed folder: the next look knows the listing is old.
  WriteAll(FDir / "OTHER" / "10000005.htm", Pattern(10, 1));
  EXPECT_EQ(index.Lookup(10000005), TLooseIndex::TAnswer::Unknown);
  MakeQuiet(FDir / "OTHER");
  EXPECT_EQ(index.Lookup(10000005), TLooseIndex::TAnswer::Present);
  EXPECT_EQ(index.Listings(), 2u);
}

TEST_F(LooseIndexTest, TheReaderServesTheNewerLooseCopyTheMomentItAppears) {
  http::TSiteReader reader({(FDir / "").string()});
  MakeQuiet(FDir / "OTHER");
  EXPECT_EQ(Read(reader, 10000007), Text(Pattern(9000, 5)));
  EXPECT_EQ(Read(reader, 10000008), "<none>");

  // Written loose (the newer copy, waiting for the import), then taken by the import.
  WriteAll(FDir / "OTHER" / "10000007.htm", Pattern(300, 6));
  EXPECT_EQ(Read(reader, 10000007), Text(Pattern(300, 6)));
  MakeQuiet(FDir / "OTHER");
  EXPECT_EQ(Read(reader, 10000007), Text(Pattern(300, 6)));
  fs::remove(FDir / "OTHER" / "10000007.htm");
  EXPECT_EQ(Read(reader, 10000007), Text(Pattern(9000, 5)));

  // The folder put aside and another put in its place, already quiet: the held folder's
  // change time moved, so its listing no longer counts.
  MakeQuiet(FDir / "OTHER");
  EXPECT_EQ(Read(reader, 10000008), "<none>");
  fs::create_directories(FDir / "next");
  WriteAll(FDir / "next" / "10000008.htm", Pattern(40, 7));
  fs::copy_file(FDir / "OTHER" / "NORM_1.DAT", FDir / "next" / "NORM_1.DAT");
  MakeQuiet(FDir / "next");
  fs::rename(FDir / "OTHER", FDir / "before");
  fs::rename(FDir / "next", FDir / "OTHER");
  EXPECT_EQ(Read(reader, 10000008), Text(Pattern(40, 7)));
}

}  // namespace
