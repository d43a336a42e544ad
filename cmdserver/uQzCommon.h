#pragma once
// The command server's session record and event types.

#include <functional>
#include <string>

#include "cmdserver/tcp_server.h"

namespace cmdserver {

// Per-connection session record, kept in the connection's data slot from the greeting
// until the connection ends. Both fields are set together when PASS arrives; the password
// is wiped as soon as the login check has answered, so the session never keeps it. Other
// connections read FUserName only under the live-connection list lock.
class TWrapperSessionData : public TObject {
public:
  ~TWrapperSessionData() override { WipeText(FPassword); }
  std::string FUserName;  // argument of USER, exactly as received
  std::string FPassword;  // argument of PASS while the login check runs, then empty
};

// Decides a login: true accepts it. Called on the connection's thread.
using TAuthenticationEvent =
    std::function<bool(TIdPeerThread& AThread, const std::string& AUsername, const std::string& APassword)>;

// Answers an ext command: ACommand is the upper-cased sub-command, AParam the rest of the
// argument. The result follows "257 " in the reply; an exception becomes "500 " + message.
using TExtCommandEvent = std::function<std::string(TIdPeerThread& AThread, std::string ACommand, std::string AParam)>;

}  // namespace cmdserver
