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

#include <memory>
#include <string>

#include "cmdserver/main_thread.h"
#include "cmdserver/tcp_server.h"
#include "cmdserver/uQzCommon.h"

namespace cmdserver {

inline constexpr const char* kDefaultLoginMessage = "TQzFtpServerStd command server ready.";

class TQzFtpServerStd : public TIdTCPServer {
public:
  // Inactive, LoginMessage the default banner, Port 21, SessionTimeout 5.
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

  TAuthenticationEvent OnAuthentication;       // empty: every login is refused
  TExtCommandEvent OnExtCommand;               // runs on the main thread (MainThread)
  TExtCommandEvent OnExtCommandNoThreadSafe;   // runs on the connection's thread; wins
  TIdServerThreadEvent OnAfterConnected;       // after a successful login
  TIdServerThreadEvent OnBeforeDisConnect;     // first thing when a connection ends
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
  static TCommand ReadCommand(TConnection& connection);

  // The steps: login phase, command phase, end of session.
  virtual void RunLogin(TIdPeerThread& AThread);
  virtual bool RunCommands(TIdPeerThread& AThread);
  virtual void EndSession(TIdPeerThread& AThread);
  // The answer of OnAuthentication; false when it is empty.
  virtual bool Authenticate(TIdPeerThread& AThread, const std::string& AUsername,
                            const std::string& APassword);
  // Runs OnExtCommand on the main thread and waits for its result; an exception raised
  // there is raised again here. Called from the command phase only.
  std::string RunExtCommandInMainThread(TIdPeerThread& AThread, std::string ACommand,
                                        std::string AParam);

protected:
  void ConnectStep(TIdPeerThread& AThread) override { RunLogin(AThread); }
  bool ExecuteStep(TIdPeerThread& AThread) override { return RunCommands(AThread); }
  void DisconnectStep(TIdPeerThread& AThread) override { EndSession(AThread); }

private:
  // The reply line for an ext command (the handler's result or its error).
  std::string RunExtCommand(TIdPeerThread& AThread, const std::string& ACommand,
                            const std::string& AParam);

  std::string FLoginMessage;
};

}  // namespace cmdserver
