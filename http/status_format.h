#pragma once
// Text for the status page and the metrics: escaping for HTML and for the Prometheus
// text format, and numbers, sizes and times as a person reads them.

#include <chrono>
#include <cstdint>
#include <string>

namespace http {

// Safe between tags and inside a quoted attribute: & < > " ' escaped, and bytes that
// are no UTF-8 shown as "\xNN" (Utf8Shown).
std::string Html(const std::string& text);

// A label value of the Prometheus text format: backslash, double quote and line feed
// escaped, bytes that are no UTF-8 shown as "\xNN".
std::string LabelValue(const std::string& text);

// A sample value of the Prometheus text format: integers without a fraction, others in
// the shortest form that reads back the same; "+Inf", "-Inf", "NaN".
std::string SampleValue(double value);

// "8,123"
std::string Count(std::uint64_t value);
// "12.3 MiB (12,898,304 bytes)", or "512 bytes"
std::string ByteSize(std::uint64_t bytes);
// "2026-03-01 09:00:00 UTC" for nanoseconds since 1970
std::string TimeText(std::int64_t ns);
// "2026-03-01 09:00:00 UTC (5 min ago)", the age counted back from nowNs
std::string TimeAndAge(std::int64_t ns, std::int64_t nowNs);
// "12 ms", "1.4 s"
std::string Milliseconds(std::chrono::nanoseconds time);

}  // namespace http
