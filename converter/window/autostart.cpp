#include "converter/window/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace converter {

QString TAutostart::DefaultPath() {
  // Qt's config location is $XDG_CONFIG_HOME, or ~/.config when it is unset or empty.
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
      .filePath("autostart/karbexconv.desktop");
}

bool TAutostart::Enabled() const {
  QFile file(FPath);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  // An entry is turned off by Hidden=true (in its [Desktop Entry] group, the only one).
  while (!file.atEnd()) {
    const QByteArray line = file.readLine();
    const qsizetype equals = line.indexOf('=');
    if (equals > 0 && line.left(equals).trimmed() == "Hidden" && line.mid(equals + 1).trimmed() == "true") return false;
  }
  return true;
}

bool TAutostart::Enable(const QString& program, QString* error) const {
  const QFileInfo info(FPath);
  if (!QDir().mkpath(info.absolutePath())) {
    if (error) *error = "cannot make the folder " + info.absolutePath();
    return false;
  }
  QSaveFile file(FPath);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  file.write(AutostartEntryText(program).toUtf8());
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

bool TAutostart::Disable(QString* error) const {
  QFile file(FPath);
  if (!file.exists() || file.remove()) return true;
  if (error) *error = file.errorString();
  return false;
}

QString QuotedExecArgument(const QString& program) {
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QString arg;
  bool quote = false;
  for (QChar c : program) {
    if (kReserved.contains(c)) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    // A field code starts with %: a literal one is doubled.
    if (c == '%') arg += '%';
    arg += c;
  }
  return quote ? '"' + arg + '"' : arg;
}

QString AutostartEntryText(const QString& program) {
  // The file's string escapes apply before the Exec quoting: every backslash is doubled
  // once more, and a line break is written as \n.
  QString exec;
  for (QChar c : QuotedExecArgument(program)) {
    if (c == '\\')
      exec += "\\\\";
    else if (c == '\n')
      exec += "\\n";
    else if (c == '\t')
      exec += "\\t";
    else if (c == '\r')
      exec += "\\r";
    else
      exec += c;
  }
  return QString::fromUtf8(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Karbex转档器\n"
             "Comment=The Karbex converter in the system tray\n"
             "Exec=") +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace converter
