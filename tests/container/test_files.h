#pragma once
// Helpers for container tests: a scratch folder per test and raw access to file bytes,
// so that expectations are written against the bytes on disk, not against our reader.

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tests/support/spawn.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testfiles {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

inline fs::path ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() / ("karbex-" + std::to_string(testsupport::ProcessId()) + "-" +
                                              info->test_suite_name() + "-" + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The file at path opened for reading as the readers open it (others may read and write).
inline platform::TFile OpenRead(const std::string& path) {
  platform::TFile file;
  EXPECT_EQ(platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                                  platform::TDisposition::OpenExisting, file),
            platform::kErrNone);
  return file;
}

// A scratch folder per test with the path of one data file in it (not made).
class TDataFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = ScratchDir();
    FData = (FDir / "NORM_1.DAT").string();
  }
  void TearDown() override { fs::remove_all(FDir); }

  fs::path FDir;
  std::string FData;
};

inline TBytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteAll(const fs::path& path, const TBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes at offset without changing the file's length elsewhere.
inline void Patch(const fs::path& path, std::uint64_t offset, const TBytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline TBytes ReadAt(const fs::path& path, std::uint64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  TBytes bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline std::uint16_t U16At(const TBytes& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

inline TBytes Le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

// Non-zero bytes (so that a lost or misplaced byte shows) that vary with seed.
inline TBytes Pattern(std::size_t size, unsigned seed = 1) {
  TBytes bytes(size);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(1 + (x >> 16) % 255);
  }
  return bytes;
}

}  // namespace testfiles
