// Interim: local stand-ins until the converter core's configuration, formatter and
// remote trigger are merged.
#include "converter/window/window_core.h"

#include <QStringDecoder>

#include <ctime>
#include <stdexcept>

namespace converter {

std::string ReadRootList(const std::string&) { return {}; }

std::string LogLine(std::chrono::system_clock::time_point when, const std::string& text) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The reentrant call fills the local tm, so log lines built on several threads share no static
  // buffer.
  localtime_r(&t, &tm);
  char buf[64];
  // At exactly local midnight the time is dropped: in the C locale 00:00:00 gives "[03/05/24]
  // text", one second later "[03/05/24 00:00:01] text".
  const char* fmt = (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0) ? "%x" : "%x %X";
  std::strftime(buf, sizeof buf, fmt, &tm);
  return "[" + std::string(buf) + "] " + text;
}

std::string DisplayText(const std::string& gbk) {
  QStringDecoder decoder("GBK");
  QString s = decoder(QByteArray::fromStdString(gbk));
  // The text passes through QString's UTF-16, and toStdString encodes that as UTF-8.
  return s.toStdString();
}

std::shared_ptr<void> StartRemoteTrigger(const std::string&, std::function<std::string()>) {
  return nullptr;
}

}  // namespace converter
