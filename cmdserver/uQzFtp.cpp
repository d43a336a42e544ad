#include "cmdserver/uQzFtp.h"

#include <exception>

namespace cmdserver {
namespace {

// "代码/口令不正确，或用户已过期！" in GBK.
constexpr const char* kLoginRefusedText =
    "\xb4\xfa\xc2\xeb/\xbf\xda\xc1\xee\xb2\xbb\xd5\xfd\xc8\xb7\xa3\xac\xbb\xf2\xd3\xc3\xbb\xa7"
    "\xd2\xd1\xb9\xfd\xc6\xda\xa3\xa1";
constexpr const char* kNoSessionData = "257 (cannot recongnize SessionData)";

// Ends the login phase; the text is the last line the client gets.
class TLoginEnded : public TTextError {
public:
  using TTextError::TTextError;
};

// The text of an error: whole for our own errors (a client's bytes may hold a NUL),
// what() for any other.
std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TTextError& e) {
    return e.Text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

// The last line of a session that ends on an error: sent if the connection still takes it.
void EndOnError(TLineConnection& connection, std::exception_ptr error) {
  try {
    connection.WriteLn(MessageOf(error));
  } catch (...) {
  }
  connection.Disconnect();
}

TWrapperSessionData* SessionOf(TIdPeerThread& AThread) { return dynamic_cast<TWrapperSessionData*>(AThread.Data()); }

}  // namespace

TQzFtpServerStd::TQzFtpServerStd() : FLoginMessage(kDefaultLoginMessage) {
  SetPort(21);
  SetMaxConnectionsPerAddress(kDefaultMaxConnectionsPerAddress);
}

TQzFtpServerStd::~TQzFtpServerStd() { Shutdown(); }

TQzFtpServerStd::TCommand TQzFtpServerStd::SplitFirstWord(const std::string& line) {
  TCommand result;
  std::size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    result.Word = line;
  } else {
    result.Word = line.substr(0, blank);
    result.Argument = line.substr(blank + 1);
  }
  for (char& c : result.Word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return result;
}

TQzFtpServerStd::TCommand TQzFtpServerStd::ReadCommand(TLineConnection& connection) {
  return SplitFirstWord(connection.ReadLn());
}

bool TQzFtpServerStd::Authenticate(TIdPeerThread& AThread, const std::string& AUsername, const std::string& APassword) {
  return OnAuthentication ? OnAuthentication(AThread, AUsername, APassword) : false;
}

void TQzFtpServerStd::RunLogin(TIdPeerThread& AThread) {
  TLineConnection& connection = AThread.Connection();
  // The clock runs from acceptance, so that OnConnect's time counts as well.
  if (FLoginTimeout.count() > 0) {
    connection.SetReadDeadline(TLineConnection::TClock::now() + FLoginTimeout);
  }
  connection.SetMaxLineLength(kMaxLoginLineLength);
  TIdTCPServer::ConnectStep(AThread);  // OnConnect; its errors end the connection unanswered
  try {
    TWrapperSessionData* session = nullptr;
    if (AThread.Data() == nullptr) {
      auto created = std::make_unique<TWrapperSessionData>();
      session = created.get();
      AThread.SetData(std::move(created));
    }
    LoginDialogue(AThread, session);
  } catch (const TServerGone&) {
    throw;
  } catch (const TReadDeadlinePassed&) {
    EndOnError(connection, std::make_exception_ptr(TLoginEnded(kLoginTimedOut)));
  } catch (...) {
    EndOnError(connection, std::current_exception());
  }
}

void TQzFtpServerStd::LoginDialogue(TIdPeerThread& AThread, TWrapperSessionData* session) {
  TLineConnection& connection = AThread.Connection();
  connection.WriteLn("220 " + FLoginMessage);

  // Every command line of the phase; the line itself is wiped, as it may be a password.
  int commands = 0;
  auto next = [&] {
    std::string line = connection.ReadLn();
    TCommand command = SplitFirstWord(line);
    WipeText(line);
    if (command.Word != "QUIT" && FMaxLoginCommands > 0 && ++commands > FMaxLoginCommands) {
      WipeText(command.Argument);
      throw TLoginEnded(kTooManyLoginCommands);
    }
    return command;
  };

  std::string userName;
  for (;;) {
    TCommand command = next();
    if (command.Word == "QUIT") throw TLoginEnded("221 bye");
    if (command.Word == "USER") {
      userName = command.Argument;
      break;
    }
    WipeText(command.Argument);
    connection.WriteLn("500 \"" + command.Word + "\": command not understood");
  }
  connection.WriteLn("331 Password required for " + userName);

  // The password lives only until the login check has answered, whatever way this ends.
  struct TWipeOnExit {
    std::string Password;
    TWrapperSessionData* Session;
    ~TWipeOnExit() {
      WipeText(Password);
      if (Session != nullptr) WipeText(Session->FPassword);
    }
  } secret{{}, session};
  for (;;) {
    TCommand command = next();
    if (command.Word == "QUIT") throw TLoginEnded("221 bye");
    if (command.Word == "PASS") {
      secret.Password = command.Argument;
      WipeText(command.Argument);
      break;
    }
    WipeText(command.Argument);
    connection.WriteLn("500 \"" + command.Word + "\": command not understood");
  }

  if (session != nullptr) {
    {
      auto list = LockList();  // WHOS of other connections reads the name under this lock
      session->FUserName = userName;
    }
    session->FPassword = secret.Password;
  }
  bool accepted = Authenticate(AThread, userName, secret.Password);
  WipeText(secret.Password);
  if (session != nullptr) WipeText(session->FPassword);
  // Wiped: the guard lets go of the record, which OnAfterConnected may replace (and free).
  secret.Session = nullptr;
  if (!accepted) throw TLoginEnded("530 \"" + userName + "\" " + kLoginRefusedText);
  connection.SetReadDeadline(std::nullopt);
  connection.SetMaxLineLength(kMaxLineLength);
  SetLoggedIn(AThread);
  connection.WriteLn("230 User " + userName + " logged in.");
  if (OnAfterConnected) OnAfterConnected(AThread);
}

bool TQzFtpServerStd::RunCommands(TIdPeerThread& AThread) {
  TLineConnection& connection = AThread.Connection();
  // A failed login has closed the connection: nothing behind it is run.
  if (!connection.Connected()) return false;
  try {
    if (OnExecute) {
      TIdTCPServer::ExecuteStep(AThread);
      return true;
    }
    for (;;) {
      TCommand command = ReadCommand(connection);
      if (command.Word == "QUIT") {
        connection.WriteLn("221 bye");
        connection.Disconnect();
        return false;
      }
      if (command.Word != "XMKD" && command.Word != "MKD") {
        connection.WriteLn("500 Syntax error, \"" + command.Word + "\" not recognized");
        continue;
      }
      TCommand sub = SplitFirstWord(command.Argument);
      if (sub.Word == "COUNT") {
        std::size_t count = LockList().Count();
        connection.WriteLn("257 " + std::to_string(count));
      } else if (sub.Word == "WHOS") {
        if (SessionOf(AThread) == nullptr) {
          connection.WriteLn(kNoSessionData);
          continue;
        }
        std::string reply = "257 \r\n";
        {
          auto list = LockList();
          for (std::size_t i = 0; i < list.Count(); ++i) {
            if (auto* session = SessionOf(list[i])) reply += session->FUserName;
            reply += "\r\n";
          }
        }
        connection.WriteLn(reply);
      } else if (sub.Word == "WHO") {
        TWrapperSessionData* session = SessionOf(AThread);
        connection.WriteLn(session != nullptr ? "257 " + session->FUserName : kNoSessionData);
      } else {
        connection.WriteLn(RunExtCommand(AThread, sub.Word, sub.Argument));
      }
    }
  } catch (const TServerGone&) {
    throw;
  } catch (...) {
    EndOnError(connection, std::current_exception());
    return false;
  }
}

std::string TQzFtpServerStd::RunExtCommand(TIdPeerThread& AThread, const std::string& ACommand,
                                           const std::string& AParam) {
  try {
    if (OnExtCommandNoThreadSafe) {
      // A long handler (a whole import run) must not hold up the component's destruction,
      // so it runs on copies, with the component released.
      TExtCommandEvent handler = OnExtCommandNoThreadSafe;
      return "257 " + RunReleased(AThread, [&] { return handler(AThread, ACommand, AParam); });
    }
    if (OnExtCommand) return "257 " + RunExtCommandInMainThread(AThread, ACommand, AParam);
    return "500 OnExtCommand() not defined.";
  } catch (const TServerGone&) {
    throw;
  } catch (...) {
    return "500 " + MessageOf(std::current_exception());
  }
}

std::string TQzFtpServerStd::RunExtCommandInMainThread(TIdPeerThread& AThread, std::string ACommand,
                                                       std::string AParam) {
  TExtCommandEvent handler = OnExtCommand;
  std::shared_ptr<TMainThreadRunner> runner = MainThread;
  if (!runner) throw std::runtime_error("No main thread is set to run OnExtCommand.");
  // Everything the main thread touches is owned by the call itself, so a runner that
  // gives up on a waiting caller leaves nothing dangling.
  auto result = std::make_shared<std::string>();
  auto call = [handler, self = AThread.shared_from_this(), result, ACommand = std::move(ACommand),
               AParam = std::move(AParam)] {
    if (handler) *result = handler(*self, ACommand, AParam);
  };
  RunReleased(AThread, [&] { runner->RunInMainThread(call); });
  return *result;
}

void TQzFtpServerStd::EndSession(TIdPeerThread& AThread) {
  if (OnBeforeDisConnect) OnBeforeDisConnect(AThread);
  AThread.FreeData();
  TIdTCPServer::DisconnectStep(AThread);
}

}  // namespace cmdserver
