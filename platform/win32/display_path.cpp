// Windows backend of platform/display_path.h. The path is looked at as characters
// (platform/win32/wide_path.h): a trail byte of a double-byte code page may be 0x5C, the
// code of '\', and must not be taken for a separator.
#include "platform/display_path.h"

#include <vector>

#include "platform/win32/wide_path.h"

namespace platform {
namespace {

std::wstring Normalised(std::wstring path) {
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  // A long path says exactly what it names: the system resolves nothing in it either.
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  std::wstring root;
  std::size_t at = 0;
  if (path.size() >= 2 && path[1] == L':') {
    root = path.substr(0, 2);
    at = 2;
    if (at < path.size() && path[at] == L'\\') root += path[at++];
  } else if (path.rfind(L"\\\\", 0) == 0) {
    // \\server\share\ is the root of a share; ".." does not climb above it.
    const std::size_t server = path.find(L'\\', 2);
    const std::size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    if (share == std::wstring::npos) return path;
    root = path.substr(0, share + 1);
    at = share + 1;
  } else if (!path.empty() && path[0] == L'\\') {
    root = L"\\";
    at = 1;
  }
  const bool rooted = !root.empty() && root.back() == L'\\';
  // A path that ends in a separator, "." or ".." names a folder, and shows so.
  const std::wstring last = path.substr(path.find_last_of(L'\\') + 1);
  const bool folder = path.size() > root.size() && (path.back() == L'\\' || last == L"." || last == L"..");
  std::vector<std::wstring> parts;
  while (at <= path.size()) {
    std::size_t end = path.find(L'\\', at);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(at, end - at);
    if (part == L"..") {
      if (!parts.empty() && parts.back() != L"..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::wstring out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += L'\\';
    out += parts[i];
  }
  if (folder && !parts.empty()) out += L'\\';
  return out.empty() ? std::wstring(L".") : out;
}

}  // namespace

std::string DisplayPath(const std::string& path) {
  if (path.empty()) return path;
  // Every character beyond ASCII marked: the line around the path may be in GBK (the
  // system's texts) while the path is in the ANSI code page, and each must show as itself.
  return win32::FromWide(Normalised(win32::ToWide(path)), true);
}

}  // namespace platform
