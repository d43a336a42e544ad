#pragma once
// Start at login, the user's own choice: an entry karbexconv.desktop in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by default), which
// desktops that follow the XDG autostart rules start at login. Nothing is installed for
// every user: each converter of a desktop user would fight the service for its port.

#include <QString>

namespace converter {

class TAutostart {
public:
  // The entry's path for this user.
  static QString DefaultPath();

  explicit TAutostart(QString entryPath) : FPath(std::move(entryPath)) {}
  const QString& Path() const noexcept { return FPath; }

  // True when the entry is there and not hidden (Hidden=true turns an entry off).
  bool Enabled() const;
  // Writes the entry (atomically: a login meets the old entry or the new one, never a
  // part) with program as what it starts. False, with the reason, when it cannot.
  bool Enable(const QString& program, QString* error = nullptr) const;
  // Removes the entry; one that is not there is no failure.
  bool Disable(QString* error = nullptr) const;

private:
  QString FPath;
};

// The entry's text for program: a desktop entry whose Exec quotes and escapes the path
// as the desktop entry rules ask.
QString AutostartEntryText(const QString& program);
// The Exec value for program, before the file's own escaping: the path as one argument.
QString QuotedExecArgument(const QString& program);

}  // namespace converter
