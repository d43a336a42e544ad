#include "converter/core/log_line.h"

#include <clocale>
#include <mutex>

#include "platform/process.h"

namespace converter {
namespace {

void UseSystemTimeFormats() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_TIME, ""); });
}

std::string Format(const char* format, const std::tm& tm) {
  char buffer[256];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

std::string FormatLogLine(const std::string& text, const std::tm& localTime) {
  UseSystemTimeFormats();
  std::string stamp = Format("%x", localTime);
  if (localTime.tm_hour != 0 || localTime.tm_min != 0 || localTime.tm_sec != 0) {
    stamp += ' ';
    stamp += Format("%X", localTime);
  }
  return "[" + stamp + "] " + text;
}

std::string FormatLogLine(const std::string& text) {
  return FormatLogLine(text, platform::LocalTime(std::time(nullptr)));
}

}  // namespace converter
