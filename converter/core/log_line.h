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

// The log line as a window or a terminal shows it, in UTF-8: the time stamp and the text
// are each decoded by what they are (platform::DisplayToUtf8), so that the system's GBK
// texts, a locale's own date format and file names in the file system's UTF-8 all show.
std::string DisplayLogLine(const std::string& text, const std::tm& localTime);
std::string DisplayLogLine(const std::string& text);

}  // namespace converter
