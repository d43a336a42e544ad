#pragma once
// Text conversion for display only: the system's texts are GBK bytes and stay so on
// their way through; a terminal or a window shows them decoded.
//
// Thread safety: free functions, safe from any thread.

#include <string>

namespace platform {

// GBK (code page 936) bytes to UTF-8. A byte sequence that is not GBK becomes U+FFFD
// and decoding goes on after it. Plain ASCII passes unchanged.
std::string GbkToUtf8(const std::string& gbk);

// For showing a text whose bytes may be GBK (the system's own texts) or may come from
// the file system or the locale as they are (names, paths, a date in UTF-8): a text that
// is well-formed UTF-8 is taken as it is, any other is decoded from GBK. The system's GBK
// texts are never well-formed UTF-8, so each shows as what it is.
std::string DisplayToUtf8(const std::string& text);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(const std::string& text);

// UTF-8 to GBK; a character that GBK cannot hold becomes '?'.
std::string Utf8ToGbk(const std::string& utf8);

}  // namespace platform
