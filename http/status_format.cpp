/*
 * Turns raw names, numbers, sizes and times into text for the status page and the metrics. Both
 * escapers first pass their input through Utf8Shown, so the characters they replace are single
 * ASCII bytes that never occur inside a longer sequence. ByteSize and TimeAndAge build on Count
 * for grouped digits, and TimeAndAge puts TimeText before the age. The functions share no state.
 */
#include "http/status_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "http/site_status.h"

namespace http {

std::string Html(const std::string& text) {
  const std::string shown = Utf8Shown(text);
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The "\xNN" that Utf8Shown writes for a bad byte has its backslash doubled here too, so a parser
// of the label reads "\xNN" back.
std::string LabelValue(const std::string& text) {
  const std::string shown = Utf8Shown(text);
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string SampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // to_chars writes no terminating zero, so the string ends at result.ptr. The shortest form may
  // use an exponent: 100000 becomes "1e+05".
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string Count(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 8123, at i = 1 with three
    // left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string ByteSize(std::uint64_t bytes) {
  if (bytes < 1024) return Count(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // One decimal below ten, none from there on: 1536 gives "1.5 KiB (1,536 bytes)".
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return std::string(text) + " (" + Count(bytes) + " bytes)";
}

std::string TimeText(std::int64_t ns) {
  using namespace std::chrono;
  // floor rounds towards the past, so time - day is not negative even before 1970.
  const sys_time<seconds> time = floor<seconds>(sys_time<nanoseconds>(nanoseconds(ns)));
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(time - day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string TimeAndAge(std::int64_t ns, std::int64_t nowNs) {
  if (ns == 0) return "at an unknown time";
  // The division drops the fraction: a time less than a second ahead still reads "0 s ago".
  const std::int64_t seconds = (nowNs - ns) / 1000000000;
  std::string age;
  if (seconds < 0)
    age = "ahead of this machine's clock";
  else if (seconds < 60)
    age = std::to_string(seconds) + " s ago";
  else if (seconds < 3600)
    age = std::to_string(seconds / 60) + " min ago";
  else if (seconds < 86400)
    age = std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min ago";
  else
    age = Count(static_cast<std::uint64_t>(seconds / 86400)) + (seconds / 86400 == 1 ? " day ago" : " days ago");
  return TimeText(ns) + " (" + age + ")";
}

std::string Milliseconds(std::chrono::nanoseconds time) {
  const double ms = static_cast<double>(time.count()) / 1e6;
  char text[32];
  // Anything under a millisecond shows as "1 ms", not "0 ms".
  if (ms < 1000)
    std::snprintf(text, sizeof text, "%.0f ms", ms < 1 ? 1.0 : ms);
  else
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
  return text;
}

}  // namespace http
