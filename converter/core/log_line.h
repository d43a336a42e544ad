#pragma once
// The converter's log line: "[" + date + " " + time + "] " + text, with the date alone
// when the time of day is exactly 00:00:00. Date and time use the system's short date
// and long time formats (the user's locale for LC_TIME, taken on first use).
//
// Thread safety: safe from any thread.

#include <ctime>
#include <string>

namespace converter {

std::string FormatLogLine(const std::string& text, const std::tm& localTime);
// The same at the current local time.
std::string FormatLogLine(const std::string& text);

}  // namespace converter
