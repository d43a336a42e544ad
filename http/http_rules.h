#pragma once
// The small rules of HTTP/1.1 that Beast leaves to the application: dates (IMF-fixdate),
// entity tags and their comparison, and a Range header of one byte range.
// Pure functions of their arguments; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970-01-01 UTC.
std::string HttpDate(std::int64_t unixSeconds);
// The seconds an IMF-fixdate stands for; none for anything else (the obsolete forms are
// not taken: the header is then ignored, which only costs a full answer).
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// A strong entity tag ("..." with 32 hex digits) for a document's bytes.
std::string EntityTag(std::string_view bytes);
// If-None-Match against a tag: "*" or any tag of the list by the weak comparison.
bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view tag);

struct TByteRange {
  std::uint64_t First = 0;
  std::uint64_t Last = 0;  // inclusive
};
enum class TRangeAnswer {
  Whole,          // no range, one that is not understood, or several: the whole document
  Partial,        // range holds the one range to send (206)
  Unsatisfiable,  // 416
};
// A Range header for a document of size bytes.
TRangeAnswer ParseRange(std::string_view header, std::uint64_t size, TByteRange& range);

}  // namespace http
