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

// UTF-8 to GBK; a character that GBK cannot hold becomes '?'.
std::string Utf8ToGbk(const std::string& utf8);

}  // namespace platform
