/*
 * Turns received bytes into lines held in one string: TakeLine moves a start offset past each line
 * it zeroes, the next Append closes the gap, and a scan offset saves searching the same bytes
 * twice.
 */
#include "cmdserver/line_connection.h"

#include <sodium.h>

#include <cstring>

namespace cmdserver {

void WipeText(std::string& text) noexcept {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

void TLineBuffer::Append(const char* data, std::size_t count) {
  // Move the unconsumed bytes to the front first, wiping the places they leave, so that
  // growing the string never copies consumed bytes around.
  if (FStart > 0) {
    std::size_t live = FBytes.size() - FStart;
    std::memmove(FBytes.data(), FBytes.data() + FStart, live);
    sodium_memzero(FBytes.data() + live, FStart);
    FBytes.resize(live);
    // FScanned never falls below FStart, so this cannot wrap: with 6 of 10 bytes consumed and all
    // 10 scanned, it becomes 4.
    FScanned -= FStart;
    FStart = 0;
  }
  FBytes.append(data, count);
}

bool TLineBuffer::TakeLine(std::string& line, std::size_t maxLength) {
  std::size_t lf = FBytes.find('\n', FScanned);
  if (lf == std::string::npos) {
    FScanned = FBytes.size();
    if (FScanned - FStart > maxLength + 1) throw TConnectionError(kLineTooLong);  // + 1: a CR
    return false;
  }
  // An LF at FStart is an empty line; testing lf > FStart first keeps lf - 1 from wrapping when lf
  // is 0.
  std::size_t end = (lf > FStart && FBytes[lf - 1] == '\r') ? lf - 1 : lf;
  if (end - FStart > maxLength) throw TConnectionError(kLineTooLong);
  line.assign(FBytes, FStart, end - FStart);
  sodium_memzero(FBytes.data() + FStart, lf + 1 - FStart);
  FStart = lf + 1;
  FScanned = FStart;
  if (FStart == FBytes.size()) {
    FBytes.clear();
    FStart = FScanned = 0;
  }
  return true;
}

bool TLineBuffer::HasLine() const noexcept { return FBytes.find('\n', FStart) != std::string::npos; }

void TLineBuffer::Clear() noexcept {
  if (!FBytes.empty()) sodium_memzero(FBytes.data(), FBytes.size());
  FBytes.clear();
  FStart = FScanned = 0;
}

}  // namespace cmdserver
