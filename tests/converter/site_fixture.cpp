/*
 * Gives converter tests a private directory on disk, byte-exact file writing and reading, and a
 * listing of what the directory search yields. A test builds its site under the temporary
 * directory, and the destructor removes the whole tree.
 */
#include "site_fixture.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/dir_search.h"

namespace testsite {

TTempDir::TTempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The random number keeps parallel test processes apart, and the atomic counter separates
  // directories within one process.
  FPath = fs::temp_directory_path() / ("karbex-site-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  fs::create_directories(FPath);
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // Read-only files and folders made by tests must not keep the tree alive.
  for (auto it = fs::recursive_directory_iterator(FPath, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(FPath, ec);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened yields an empty string, just as an empty file does.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> SearchOrder(const fs::path& dir, const std::string& pattern) {
  std::vector<std::string> names;
  platform::TDirSearch search;
  std::string name;
  for (bool ok = search.First(dir.string() + "/" + pattern, name); ok; ok = search.Next(name)) names.push_back(name);
  return names;
}

}  // namespace testsite
