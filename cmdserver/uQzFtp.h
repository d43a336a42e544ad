#pragma once
// TQzFtpServerStd: a line-based command service on the TCP server. A client is greeted,
// logs in with USER and PASS, then sends XMKD (or MKD) sub-commands: COUNT, WHOS and WHO
// are answered here, every other one by the application's ext-command handler.
//
// Set properties and handlers while the server is inactive, then SetActive(true).
// Handlers other than OnExtCommand run on connection threads, several at a time.
//
// Destruction (or switching off) closes every connection and waits for them at most
// SessionTimeout seconds. A connection thread still inside an ext-command handler then may
// outlive the component: it holds its own copies of what it needs, and when the handler
// returns it ends without sending anything or calling back into the component.

#include <chrono>
#include <memory>
#include <string>

#include "cmdserver/main_thread.h"
#include "cmdserver/tcp_server.h"
#include "cmdserver/uQzCommon.h"

namespace cmdserver {

inline constexpr const char* kDefaultLoginMessage = "TQzFtpServerStd command server ready.";
// Last lines of a login phase that the client let run too long or filled with commands.
inline constexpr const char* kLoginTimedOut = "421 Login time-out, closing the connection.";
inline constexpr const char* kTooManyLoginCommands = "421 Too many commands before login, closing the connection.";
inline constexpr std::chrono::milliseconds kDefaultLoginTimeout{60000};
inline constexpr int kDefaultMaxLoginCommands = 30;
// Longest line taken before login: a name and a password fit many times over, while a
// peer that reads nothing cannot have long lines echoed into its unread replies.
inline constexpr std::size_t kMaxLoginLineLength = 512;

class TQzFtpServerStd : public TIdTCPServer {
public:
  // Inactive, LoginMessage the default banner, Port 21, SessionTimeout 5,
  // MaxConnectionsPerAddress kDefaultMaxConnectionsPerAddress. Lines before login are
  // limited to kMaxLoginLineLength: a longer one gets kLineTooLong and the close.
  TQzFtpServerStd();
  ~TQzFtpServerStd() override;

  const std::string& LoginMessage() const noexcept { return FLoginMessage; }
  void SetLoginMessage(std::string value) { FLoginMessage = std::move(value); }
  // A view of DefaultPort.
  int Port() const noexcept { return DefaultPort(); }
  void SetPort(int value) noexcept { SetDefaultPort(value); }
  // Seconds; a view of TerminateWaitTime (milliseconds), read truncated toward zero.
  int SessionTimeout() const noexcept { return TerminateWaitTime() / 1000; }
  void SetSessionTimeout(int seconds) noexcept { SetTerminateWaitTime(seconds * 1000); }
  // Time from acceptance to a finished login; a connection still in the login phase
  // then gets kLoginTimedOut and is closed. 0 or less: no limit. A logged-in session
  // has no such limit (a remote import run may take long).
  std::chrono::milliseconds LoginTimeout() const noexcept { return FLoginTimeout; }
  void SetLoginTimeout(std::chrono::milliseconds value) noexcept { FLoginTimeout = value; }
  // Command lines taken in the login phase (USER, PASS and whatever else); one more gets
  // kTooManyLoginCommands and the connection is closed. 0 or less: no limit.
  int MaxLoginCommands() const noexcept { return FMaxLoginCommands; }
  void SetMaxLoginCommands(int value) noexcept { FMaxLoginCommands = value; }

  TAuthenticationEvent OnAuthentication;      // empty: every login is refused
  TExtCommandEvent OnExtCommand;              // runs on the main thread (MainThread)
  TExtCommandEvent OnExtCommandNoThreadSafe;  // runs on the connection's thread; wins
  TIdServerThreadEvent OnAfterConnected;      // after a successful login
  TIdServerThreadEvent OnBeforeDisConnect;    // first thing when a connection ends
  // Where OnExtCommand is run. Without one, an ext command for OnExtCommand is answered
  // with "500 No main thread is set to run OnExtCommand.".
  std::shared_ptr<TMainThreadRunner> MainThread;

  // The command word (upper-cased a-z) and the argument (unchanged).
  struct TCommand {
    std::string Word;
    std::string Argument;
  };
  // Splits at the first blank: the text before it upper-cased, everything after it as is.
  static TCommand SplitFirstWord(const std::string& line);
  // Reads one line from the connection and splits it.
  static TCommand ReadCommand(TLineConnection& connection);

  // The steps: login phase, command phase, end of session.
  virtual void RunLogin(TIdPeerThread& AThread);
  virtual bool RunCommands(TIdPeerThread& AThread);
  virtual void EndSession(TIdPeerThread& AThread);
  // The answer of OnAuthentication; false when it is empty.
  virtual bool Authenticate(TIdPeerThread& AThread, const std::string& AUsername, const std::string& APassword);
  // Runs OnExtCommand on the main thread and waits for its result; an exception raised
  // there is raised again here. Called from the command phase only.
  std::string RunExtCommandInMainThread(TIdPeerThread& AThread, std::string ACommand, std::string AParam);

protected:
  void ConnectStep(TIdPeerThread& AThread) override { RunLogin(AThread); }
  bool ExecuteStep(TIdPeerThread& AThread) override { return RunCommands(AThread); }
  void DisconnectStep(TIdPeerThread& AThread) override { EndSession(AThread); }

private:
  // The reply line for an ext command (the handler's result or its error).
  std::string RunExtCommand(TIdPeerThread& AThread, const std::string& ACommand, const std::string& AParam);

  // The login dialogue up to a verified login; raises to end it.
  void LoginDialogue(TIdPeerThread& AThread, TWrapperSessionData* session);

  std::string FLoginMessage;
  std::chrono::milliseconds FLoginTimeout = kDefaultLoginTimeout;
  int FMaxLoginCommands = kDefaultMaxLoginCommands;
};

}  // namespace cmdserver
