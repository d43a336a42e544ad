#pragma once
// THttpServer: the reading face, HTTP/1.1 over Boost.Beast. Serves the site's documents
// (http/site.h) by GET and HEAD with entity tags, conditional requests and single byte
// ranges, the status page at "/" and the metrics at "/metrics".
//
// Threads: one io_context per thread, each with its own site reader (its own data file
// handles). A connection is served by the thread of the CPU its requests come in on, where
// the system tells (Linux; http/worker_choice.h), and follows when that changes; elsewhere
// the threads take connections in turn. A connection has one request and one response in
// hand at a time: its memory is its buffers and one document.
//
// Thread safety: Start, Stop and the destructor from one thread; Stats from any.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/request_stats.h"

namespace http {

struct TServerOptions {
  std::string Bind = "127.0.0.1";  // numeric IPv4 or IPv6 address
  std::uint16_t Port = 8077;       // 0: any free port
  std::string Charset;             // non-empty: documents are "text/html; charset=<it>"
  unsigned Threads = 0;            // 0: one per core
  std::vector<std::string> Roots;
  // Where a connection's requests come in (a socket's CPU); empty: the system's answer.
  // A test gives its own to move connections between threads at will.
  std::function<std::optional<unsigned>(std::uintptr_t socket)> IncomingCpu;
  // A connection looks where its requests come in after this many answers.
  unsigned LookEvery = 64;
};

// Start's failure to listen: "cannot listen on ADDR:PORT: reason".
class EListenError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class THttpServer {
public:
  explicit THttpServer(TServerOptions options);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds, listens and starts the threads. Raises EListenError.
  void Start();
  // The address and port listened on (the port the system chose for port 0).
  std::string Address() const;
  std::uint16_t Port() const;
  unsigned ThreadCount() const;
  // Closes the listener and every connection and joins the threads; a thread waiting for
  // a data file's store finishes that read first.
  void Stop();

  TRequestStats& Stats();

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace http
