// Fuzzes the command server's dialogue without sockets: the input is everything one
// client sends, fed through a line connection in memory to the real login and command
// phases (ServeConnection). The transcript must equal what a small model of the dialogue
// says, byte for byte; any difference, crash or hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "cmdserver/ZFTPWrapper.h"
#include "tests/cmdserver/memory_connection.h"

namespace {

const std::string kRefusal =
    "\xb4\xfa\xc2\xeb/\xbf\xda\xc1\xee\xb2\xbb\xd5\xfd\xc8\xb7\xa3\xac\xbb\xf2\xd3\xc3\xbb\xa7"
    "\xd2\xd1\xb9\xfd\xc6\xda\xa3\xa1";

// The component under test: logins with the password "secret" pass, the user "explode"
// makes the check fail; ext commands answer "[" + ACommand + "|" + AParam + "]", BOOM fails
// and MULTI answers two lines.
cmdserver::TZFTPWrapper& Server() {
  static cmdserver::TZFTPWrapper* server = [] {
    auto* s = new cmdserver::TZFTPWrapper();  // lives for the whole run, like the fuzzer
    s->SetLoginMessage("fuzz");
    s->OnAuthentication = [](cmdserver::TIdPeerThread&, const std::string& user, const std::string& password) {
      if (user == "explode") throw std::runtime_error("auth down");
      return password == "secret";
    };
    s->OnExtCommandNoThreadSafe = [](cmdserver::TIdPeerThread&, std::string command, std::string param) {
      if (command == "BOOM") throw std::runtime_error("boom");
      if (command == "MULTI") return std::string("a\r\nb");
      return "[" + command + "|" + param + "]";
    };
    return s;
  }();
  return *server;
}

struct TCommand {
  std::string Word;
  std::string Argument;
};

TCommand Split(const std::string& line) {
  TCommand c;
  std::size_t blank = line.find(' ');
  c.Word = line.substr(0, blank);
  if (blank != std::string::npos) c.Argument = line.substr(blank + 1);
  for (char& ch : c.Word) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return c;
}

// What the dialogue must answer to input from a client that then closes.
std::string Model(const std::string& input) {
  std::string out = "220 fuzz\r\n";
  auto reply = [&](const std::string& text) { out += text + "\r\n"; };
  enum { kUser, kPass, kCommands } phase = kUser;
  int loginCommands = 0;
  std::string user;
  std::size_t start = 0;
  for (std::size_t lf; (lf = input.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = input.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (phase != kCommands && line.size() > cmdserver::kMaxLoginLineLength) {
      reply(cmdserver::kLineTooLong);
      return out;
    }
    TCommand c = Split(line);
    if (c.Word == "QUIT") {
      reply("221 bye");
      return out;
    }
    if (phase != kCommands && ++loginCommands > cmdserver::kDefaultMaxLoginCommands) {
      reply(cmdserver::kTooManyLoginCommands);
      return out;
    }
    if (phase == kUser) {
      if (c.Word == "USER") {
        user = c.Argument;
        reply("331 Password required for " + user);
        phase = kPass;
      } else {
        reply("500 \"" + c.Word + "\": command not understood");
      }
    } else if (phase == kPass) {
      if (c.Word != "PASS") {
        reply("500 \"" + c.Word + "\": command not understood");
      } else if (user == "explode") {
        reply("auth down");
        return out;
      } else if (c.Argument != "secret") {
        reply("530 \"" + user + "\" " + kRefusal);
        return out;
      } else {
        reply("230 User " + user + " logged in.");
        phase = kCommands;
      }
    } else if (c.Word != "XMKD" && c.Word != "MKD") {
      reply("500 Syntax error, \"" + c.Word + "\" not recognized");
    } else {
      TCommand sub = Split(c.Argument);
      if (sub.Word == "COUNT") {
        reply("257 1");
      } else if (sub.Word == "WHOS") {
        reply("257 \r\n" + user + "\r\n");
      } else if (sub.Word == "WHO") {
        reply("257 " + user);
      } else if (sub.Word == "BOOM") {
        reply("500 boom");
      } else if (sub.Word == "MULTI") {
        reply("257 a\r\nb");
      } else {
        reply("257 [" + sub.Word + "|" + sub.Argument + "]");
      }
    }
  }
  // Bytes after the last LF never form a line; before login, too many of them are too long.
  if (phase != kCommands && input.size() - start > cmdserver::kMaxLoginLineLength + 1) reply(cmdserver::kLineTooLong);
  return out;
}

void Fail(const char* what, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "%s\nexpected %zu bytes, got %zu\n", what, expected.size(), got.size());
  std::size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
  std::fprintf(stderr, "first difference at byte %zu\n", at);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto output = std::make_shared<std::string>();
  cmdserver::TZFTPWrapper& server = Server();
  server.ServeConnection(std::make_unique<cmdserver_test::TMemoryConnection>(input, output));
  if (server.LockList().Count() != 0) Fail("the connection stayed in the list", "", "");
  // Lines longer than the limit end the session early; the model leaves them out.
  if (size <= cmdserver::kMaxLineLength) {
    std::string expected = Model(input);
    if (*output != expected) Fail("transcript differs from the model", expected, *output);
  }
  return 0;
}
