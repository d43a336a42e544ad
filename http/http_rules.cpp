/*
 * Turns header text into values and back for conditional and partial requests: unix seconds to and
 * from an HTTP date, document bytes to an entity tag, a Range field to an inclusive byte span. The
 * date functions rest on two calendar conversions that undo each other, and the parsers share the
 * small Trim, Digits and Number helpers. Input that does not fit is reported through the return
 * value, as an empty optional, false or Whole, and no state is kept between calls.
 */
#include "http/http_rules.h"

#include <array>
#include <cstdio>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace http {
namespace {

constexpr std::array<const char*, 7> kDays{"Thu", "Fri", "Sat", "Sun",
                                           "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end: January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down;
  // otherwise yoe would leave its range 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic and still lands right: for 6 November 1994 the month
  // becomes 8, doy is 245 + 5 = 250, and the function returns 9075.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool Digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number without sign; false when empty, not digits, or too large.
bool Number(std::string_view text, std::uint64_t& value) {
  // Eighteen digits stay below 10^18 and cannot overflow 64 bits; leading zeros count towards the
  // limit.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::string HttpDate(std::int64_t unixSeconds) {
  // Rounds down before 1970 too, so secs stays in 0..86399: for -1, days is -1 and secs 86399,
  // which is 23:59:59 on Wed, 31 Dec 1969.
  const std::int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
  const std::int64_t secs = unixSeconds - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  // The fixed template below has four places for the year; any other year goes through printf.
  if (y < 0 || y > 9999) {
    char text[48];
    std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[weekday], d, kMonths[m - 1],
                  static_cast<long long>(y), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return text;
  }
  // Every response carries one or two: written digit by digit, not through printf.
  std::string text = "Thu, 01 Jan 1970 00:00:00 GMT";
  auto two = [&text](std::size_t at, unsigned value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  text.replace(0, 3, kDays[weekday]);
  two(5, d);
  text.replace(8, 3, kMonths[m - 1]);
  two(12, static_cast<unsigned>(y / 100));
  two(14, static_cast<unsigned>(y % 100));
  two(17, static_cast<unsigned>(secs / 3600));
  two(20, static_cast<unsigned>(secs / 60 % 60));
  two(23, static_cast<unsigned>(secs % 60));
  return text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  text = Trim(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 5, 2, day) || !Digits(text, 12, 4, year) || !Digits(text, 17, 2, hour) ||
      !Digits(text, 20, 2, minute) || !Digits(text, 23, 2, second))
    return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  // Second 60 is let through for a leap second and counts as the first second of the next minute.
  if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

std::string TagText(const XXH128_hash_t& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts as 34 quotes; the loop overwrites places 1 to 32, high half first, and the outer two
  // stay as the tag's quotes.
  std::string text(34, '"');
  for (int i = 0; i < 16; ++i) {
    text[1 + i] = kHex[(hash.high64 >> (60 - 4 * i)) & 15];
    text[17 + i] = kHex[(hash.low64 >> (60 - 4 * i)) & 15];
  }
  return text;
}

}  // namespace

std::string EntityTag(std::string_view bytes) { return TagText(XXH3_128bits(bytes.data(), bytes.size())); }

bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view tag) {
  ifNoneMatch = Trim(ifNoneMatch);
  if (ifNoneMatch == "*") return true;
  while (!ifNoneMatch.empty()) {
    const auto comma = ifNoneMatch.find(',');
    std::string_view one = Trim(ifNoneMatch.substr(0, comma));
    // The weak comparison: W/ does not count.
    if (one.size() >= 2 && one.substr(0, 2) == "W/") one.remove_prefix(2);
    if (one == tag) return true;
    // Without this stop comma + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

// range is written only when the answer is Partial.
TRangeAnswer ParseRange(std::string_view header, std::uint64_t size, TByteRange& range) {
  header = Trim(header);
  if (header.size() < 6 || header.substr(0, 6) != "bytes=") return TRangeAnswer::Whole;
  std::string_view ranges = Trim(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return TRangeAnswer::Whole;
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return TRangeAnswer::Whole;
  const std::string_view firstText = Trim(ranges.substr(0, dash));
  const std::string_view lastText = Trim(ranges.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (firstText.empty()) {
    // The last n bytes.
    if (!Number(lastText, last)) return TRangeAnswer::Whole;
    if (last == 0 || size == 0) return TRangeAnswer::Unsatisfiable;
    // With size 1000, "-200" gives 800..999 and "-5000" the whole 0..999.
    range.First = last >= size ? 0 : size - last;
    range.Last = size - 1;
    return TRangeAnswer::Partial;
  }
  if (!Number(firstText, first)) return TRangeAnswer::Whole;
  if (lastText.empty()) {
    // An empty document must not reach size - 1, which would wrap; the check below then answers
    // Unsatisfiable.
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!Number(lastText, last) || last < first) return TRangeAnswer::Whole;
  }
  if (first >= size) return TRangeAnswer::Unsatisfiable;
  range.First = first;
  // An end past the document is cut: 900-5000 of 1000 bytes gives 900..999.
  range.Last = last >= size ? size - 1 : last;
  return TRangeAnswer::Partial;
}

}  // namespace http
