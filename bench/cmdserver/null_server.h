#pragma once
// The floor of the load: a server in a process of its own that speaks the same dialogue
// (greeting, USER, PASS, one command, QUIT) on one epoll thread and does no other work, so
// what its clients measure is this machine's sockets and scheduler, nothing of a server.
#include <sys/types.h>

namespace bench {

struct TNullServer {
  pid_t Pid = -1;
  int Port = 0;
};

// Forks the server; it answers the one command with "257 0" and runs until killed.
TNullServer StartNullServer();
void StopNullServer(TNullServer& server);

}  // namespace bench
