/*
 * Converts text to and from UTF-16 in two passes, the first measuring the result and the second
 * filling a string of that size; empty input or a failed measurement gives an empty string.
 */
#include "converter/win32/wide_text.h"

#include <windows.h>

namespace converter::win32 {
namespace {

std::wstring ToWide(unsigned codePage, const std::string& bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  // With an explicit size no terminating null is counted: the four GBK bytes of 操作 give n = 2.
  const int n = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), n);
  return wide;
}

}  // namespace

std::wstring GbkToWide(const std::string& gbk) { return ToWide(kCodePageGbk, gbk); }

std::wstring Utf8ToWide(const std::string& utf8) { return ToWide(CP_UTF8, utf8); }

std::string WideToUtf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Measured because one UTF-16 unit can take up to three UTF-8 bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

}  // namespace converter::win32
