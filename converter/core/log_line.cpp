/*
 * Builds the bracketed time stamp with strftime in the LC_TIME locale and puts it before a text.
 * Both line functions share Stamp; the display one decodes stamp and text separately before
 * joining them, since they may differ in encoding.
 */
#include "converter/core/log_line.h"

#include <clocale>
#include <mutex>

#include "platform/process.h"
#include "platform/text_codec.h"

namespace converter {
namespace {

// setlocale acts on the whole process, so LC_TIME alone is set and number formats stay as they
// were. call_once makes concurrent first callers wait until it is done.
void UseSystemTimeFormats() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_TIME, ""); });
}

std::string Format(const char* format, const std::tm& tm) {
  char buffer[256];
  // strftime returns 0 when the result does not fit, which gives an empty string here.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

std::string Stamp(const std::tm& localTime) {
  UseSystemTimeFormats();
  std::string stamp = Format("%x", localTime);
  if (localTime.tm_hour != 0 || localTime.tm_min != 0 || localTime.tm_sec != 0) {
    stamp += ' ';
    stamp += Format("%X", localTime);
  }
  return stamp;
}

}  // namespace

std::string FormatLogLine(const std::string& text, const std::tm& localTime) {
  return "[" + Stamp(localTime) + "] " + text;
}

std::string FormatLogLine(const std::string& text) {
  return FormatLogLine(text, platform::LocalTime(std::time(nullptr)));
}

std::string DisplayLogLine(const std::string& text, const std::tm& localTime) {
  return "[" + platform::DisplayToUtf8(Stamp(localTime)) + "] " + platform::DisplayToUtf8(text);
}

std::string DisplayLogLine(const std::string& text) {
  return DisplayLogLine(text, platform::LocalTime(std::time(nullptr)));
}

}  // namespace converter
