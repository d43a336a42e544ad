#pragma once
// Text for the W calls of the window. The system's own texts are GBK bytes (code page
// 936) and are converted from 936 explicitly, so that the window shows them rightly
// whatever the system's ANSI code page is; a log line has already been decoded for
// display as UTF-8 (log_line.h) and is converted from that.
//
// Thread safety: free functions, safe from any thread.

#include <string>

namespace converter::win32 {

inline constexpr unsigned kCodePageGbk = 936;

// GBK bytes to UTF-16; a byte sequence that is not GBK becomes U+FFFD.
std::wstring GbkToWide(const std::string& gbk);
// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& utf8);
// UTF-16 to UTF-8 (for the console and pipes).
std::string WideToUtf8(const std::wstring& wide);

}  // namespace converter::win32
