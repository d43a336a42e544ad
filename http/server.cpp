#include "http/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "container/format.h"
#include "http/http_rules.h"
#include "http/reply.h"
#include "http/request_target.h"
#include "http/site.h"
#include "http/status.h"
#include "http/worker_choice.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using TRequest = bhttp::request<bhttp::string_body>;

// Request line and header fields together; a longer head gets 431.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// A GET or HEAD has no use for a body; one of up to this size is read and dropped.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// What the connection's read buffer may hold: a head and what follows it in one read.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// A client has this long to send a whole request head, and to take a response.
constexpr std::chrono::seconds kReadTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{60};
// How long and how much a connection closed after an error answer drains before its close.
constexpr std::chrono::seconds kLinger{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// A body buffer grown past this is given back after its response.
constexpr std::size_t kKeptBodyCapacity = 1024 * 1024;

struct TWorker;

struct TShared {
  TServerOptions Options;
  std::vector<TWorker*> Workers;  // every thread, by index
  tcp Protocol = tcp::v4();       // the listener's
  std::string DocumentType;       // "text/html" or "text/html; charset=..."
  TRequestStats Stats;
  explicit TShared(TServerOptions options, std::size_t threads)
      : Options(std::move(options)),
        DocumentType(Options.Charset.empty() ? "text/html" : "text/html; charset=" + Options.Charset),
        Stats(threads) {}
};

class TConnection;
using TClock = std::chrono::steady_clock;

// How often a thread looks for connections past their deadline.
constexpr std::chrono::milliseconds kSweepEvery{500};

struct TWorker {
  TWorker(std::size_t index, const std::vector<std::string>& roots) : Index(index), Reader(roots) {}
  std::size_t Index;
  // The thread's open connections. Each has a deadline for what it waits for (a request,
  // the client taking a response); one sweep now and then ends those past it, where a
  // timer per read and write would cost each request a timer set and cancelled twice.
  // Declared before the context: the connections its handlers still hold leave the list
  // as the context goes.
  std::list<std::weak_ptr<TConnection>> Connections;
  // How many of them: read by any thread choosing where a connection goes.
  std::atomic<std::size_t> Open{0};
  asio::io_context Context{1};
  TSiteReader Reader;
  asio::steady_timer Sweep{Context};
  std::int64_t DateSecond = -1;
  std::string DateText;
  std::thread Thread;

  const std::string& Now() {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now != DateSecond) {
      DateSecond = now;
      DateText = HttpDate(now);
    }
    return DateText;
  }
};

std::vector<std::size_t> OpenCounts(const TShared& shared) {
  std::vector<std::size_t> open;
  open.reserve(shared.Workers.size());
  for (const TWorker* worker : shared.Workers) open.push_back(worker->Open.load(std::memory_order_relaxed));
  return open;
}

// The CPU the socket's packets last came in on, where the system tells (Linux).
std::optional<unsigned> IncomingCpu(const TShared& shared, tcp::socket& socket) {
  if (shared.Options.IncomingCpu)
    return shared.Options.IncomingCpu(static_cast<std::uintptr_t>(socket.native_handle()));
#ifdef SO_INCOMING_CPU
  asio::detail::socket_option::integer<SOL_SOCKET, SO_INCOMING_CPU> cpu;
  beast::error_code ec;
  socket.get_option(cpu, ec);
  if (!ec && cpu.value() >= 0) return static_cast<unsigned>(cpu.value());
#endif
  return std::nullopt;
}

// Windows's sockets stay with the context (its completion port) they were made in.
#ifdef _WIN32
constexpr bool kMovesConnections = false;
#else
constexpr bool kMovesConnections = true;
#endif

// A connection starts in worker's thread, with what was already read of its next request.
void StartIn(TWorker& worker, TShared& shared, tcp::socket socket, beast::flat_buffer buffer);
// The same from another thread's socket: the descriptor leaves that thread's reactor and
// joins worker's. Call in the socket's own thread, with no operation pending on it.
void MoveTo(TWorker& worker, TShared& shared, tcp::socket socket, beast::flat_buffer buffer);

// Beast's views are Boost's; ours are the standard's.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

void SetText(TReply& res, unsigned status, std::string_view text) {
  res.SetStatus(status);
  res.Add("Content-Type", "text/plain; charset=utf-8");
  res.Body().assign(text);
}

// The answer for a document found: conditions, range, HEAD. body holds its bytes.
void AnswerDocument(const TRequest& req, const TShared& shared, const TFoundDocument& found, TReply& res) {
  std::string& body = res.Body();
  const std::string tag = EntityTag(body);
  const std::int64_t modified =
      found.ModifiedNs >= 0 ? found.ModifiedNs / 1'000'000'000 : (found.ModifiedNs - 999'999'999) / 1'000'000'000;
  res.Add("ETag", tag);
  res.Add("Last-Modified", HttpDate(modified));
  res.Add("Accept-Ranges", "bytes");
  res.Add("Content-Type", shared.DocumentType);

  // If-None-Match decides alone when it is there.
  bool notModified = false;
  if (auto inm = req.find(bhttp::field::if_none_match); inm != req.end()) {
    notModified = NoneMatchHits(View(inm->value()), tag);
  } else if (auto ims = req.find(bhttp::field::if_modified_since); ims != req.end()) {
    const auto since = ParseHttpDate(View(ims->value()));
    notModified = since && modified <= *since;
  }
  if (notModified) {
    res.SetStatus(304);
    body.clear();
    return;
  }

  const std::uint64_t size = body.size();
  res.SetStatus(200);
  if (auto rangeField = req.find(bhttp::field::range); rangeField != req.end()) {
    // If-Range: the range only when the client's copy is this one (tag or date).
    bool rangeApplies = true;
    if (auto ifRange = req.find(bhttp::field::if_range); ifRange != req.end()) {
      const std::string_view value = View(ifRange->value());
      if (!value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/")) {
        rangeApplies = value == tag;
      } else {
        const auto date = ParseHttpDate(value);
        rangeApplies = date && *date == modified;
      }
    }
    TByteRange range;
    const TRangeAnswer answer = rangeApplies ? ParseRange(View(rangeField->value()), size, range) : TRangeAnswer::Whole;
    if (answer == TRangeAnswer::Unsatisfiable) {
      res.SetStatus(416);
      res.Add("Content-Range", "bytes */" + std::to_string(size));
      body.clear();
      return;
    }
    if (answer == TRangeAnswer::Partial) {
      res.SetStatus(206);
      res.Add("Content-Range",
              "bytes " + std::to_string(range.First) + "-" + std::to_string(range.Last) + "/" + std::to_string(size));
      body.resize(static_cast<std::size_t>(range.Last + 1));
      body.erase(0, static_cast<std::size_t>(range.First));
    }
  }
}

class TConnection : public std::enable_shared_from_this<TConnection> {
public:
  TConnection(tcp::socket socket, beast::flat_buffer buffer, TWorker& worker, TShared& shared)
      : FSocket(std::move(socket)), FBuffer(std::move(buffer)), FWorker(worker), FShared(shared) {}
  ~TConnection() {
    if (!FListed) return;
    FWorker.Connections.erase(FListEntry);
    FWorker.Open.fetch_sub(1, std::memory_order_relaxed);
  }

  void Start() {
    FListEntry = FWorker.Connections.insert(FWorker.Connections.end(), weak_from_this());
    FListed = true;
    FWorker.Open.fetch_add(1, std::memory_order_relaxed);
    ReadHead();
  }

  // From the sweep: a connection past its deadline is closed; its pending read or write
  // then ends with operation_aborted, and the connection with it.
  void EndIfLate(TClock::time_point now) {
    if (now < FDeadline) return;
    FDeadline = TClock::time_point::max();
    Close();
  }

private:
  void ExpiresAfter(std::chrono::seconds timeout) { FDeadline = TClock::now() + timeout; }

  void ReadHead() {
    FParser.emplace();
    FParser->header_limit(kHeaderLimit);
    FParser->body_limit(kBodyLimit);
    ExpiresAfter(kReadTimeout);
    bhttp::async_read_header(FSocket, FBuffer, *FParser,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return Refuse(ec);
    const auto method = FParser->get().method();
    if (method != bhttp::verb::get && method != bhttp::verb::head) {
      // Its body (if any) is never read: the connection ends with the answer.
      Prepare();
      FResponse.Add("Allow", "GET, HEAD");
      SetText(FResponse, 405, "Method Not Allowed\n");
      return Send(false);
    }
    if (FParser->is_done()) return Answer();
    ExpiresAfter(kReadTimeout);
    bhttp::async_read(FSocket, FBuffer, *FParser, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
      if (ec2) return self->Refuse(ec2);
      self->FParser->get().body().clear();
      self->Answer();
    });
  }

  // A request that cannot be read: an answer when one helps, then the end.
  void Refuse(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::bad_descriptor ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == bhttp::error::partial_message) {
      return Close();
    }
    Prepare();
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      SetText(FResponse, 431, "Request Header Fields Too Large\n");
    } else if (ec == bhttp::error::body_limit) {
      SetText(FResponse, 413, "Payload Too Large\n");
    } else {
      SetText(FResponse, 400, "Bad Request\n");
    }
    Send(false);
  }

  void Prepare() {
    FResponse.Reset(200);
    FResponse.Add("Date", FWorker.Now());
  }

  void Answer() {
    const TRequest& req = FParser->get();
    Prepare();
    const bool head = req.method() == bhttp::verb::head;
    const TTarget target = ParseTarget(View(req.target()));
    switch (target.Kind) {
      case TTarget::TKind::BadRequest:
        SetText(FResponse, 400, "Bad Request\n");
        return Send(false);
      case TTarget::TKind::NotFound:
        SetText(FResponse, 404, "Not Found\n");
        break;
      case TTarget::TKind::StatusPage:
        FResponse.Add("Content-Type", "text/html; charset=utf-8");
        FResponse.Add("Cache-Control", "no-store");
        FResponse.Body() = RenderStatusPage(FShared.Options.Roots);
        break;
      case TTarget::TKind::Metrics:
        FResponse.Add("Content-Type", "text/plain; version=0.0.4");
        FResponse.Add("Cache-Control", "no-store");
        FResponse.Body() = RenderMetrics(FShared.Options.Roots, FShared.Stats.Snapshot());
        break;
      case TTarget::TKind::Document: {
        const auto started = std::chrono::steady_clock::now();
        TFoundDocument found;
        bool hit = false;
        // A date the client compares with decides by the data file's time as it is now,
        // not as last looked at: an older time could pass a newer copy for the client's.
        const bool freshTime =
            (req.count(bhttp::field::if_modified_since) != 0 && req.count(bhttp::field::if_none_match) == 0) ||
            req.count(bhttp::field::if_range) != 0;
        try {
          hit = FWorker.Reader.Find(target, FResponse.Body(), found, freshTime);
        } catch (const std::exception& e) {
          std::cerr << std::string("karbex http: ") + std::string(req.target()) + ": " + e.what() + "\n" << std::flush;
          FResponse.Body().clear();
          SetText(FResponse, 500, "The document cannot be read\n");
          break;
        }
        FShared.Stats.RecordRead(FWorker.Index,
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (!hit) {
          SetText(FResponse, 404, "Not Found\n");
          break;
        }
        AnswerDocument(req, FShared, found, FResponse);
        break;
      }
    }
    if (head) {
      // The same head as GET's, without the body.
      FResponse.DropBody();
    }
    Send(req.keep_alive());
  }

  void Send(bool keepAlive) {
    FResponse.SetKeepAlive(keepAlive);
    FShared.Stats.RecordStatus(FWorker.Index, FResponse.Status());
    ExpiresAfter(kWriteTimeout);
    // Head and body in one gathered write.
    FResponse.WriteHead(FHead);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(FHead), asio::buffer(FResponse.Body())};
    asio::async_write(FSocket, parts,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnSent(ec); });
  }

  void OnSent(beast::error_code ec) {
    // The document buffer is kept for the next response, unless one document made it big.
    std::string& body = FResponse.Body();
    body.clear();
    if (body.capacity() > kKeptBodyCapacity) std::string().swap(body);
    if (ec) return Close();
    if (!FResponse.KeepAlive()) return FResponse.Status() >= 400 ? Linger() : Close();
    if (kMovesConnections && FShared.Options.LookEvery != 0 && ++FAnswered % FShared.Options.LookEvery == 0 &&
        MovedWhereItComesIn()) {
      return;
    }
    ReadHead();
  }

  // Between two requests, now and then: a connection whose requests now come in on another
  // CPU moves to that CPU's thread (when it may take one more), with what it has read of
  // the next request. The client and its server thread then take turns on one core.
  bool MovedWhereItComesIn() {
    const auto cpu = IncomingCpu(FShared, FSocket);
    if (!cpu) return false;
    const std::size_t there = *cpu % FShared.Workers.size();
    if (there == FWorker.Index || !MayTakeMore(there, OpenCounts(FShared))) return false;
    MoveTo(*FShared.Workers[there], FShared, std::move(FSocket), std::move(FBuffer));
    return true;
  }

  // After an answer to a request that was not read whole (a head too long, a body never
  // read): what the client still sends is read and dropped for a moment before the close,
  // so that the system does not reset the connection and take the answer with it.
  void Linger() {
    beast::error_code ignored;
    FSocket.shutdown(tcp::socket::shutdown_send, ignored);
    ExpiresAfter(kLinger);
    DrainSome(0);
  }
  void DrainSome(std::size_t drained) {
    if (drained > kLingerBytes) return Close();
    FBuffer.consume(FBuffer.size());
    FSocket.async_read_some(FBuffer.prepare(16 * 1024),
                            [self = shared_from_this(), drained](beast::error_code ec, std::size_t got) {
                              if (ec) return self->Close();
                              self->DrainSome(drained + got);
                            });
  }

  void Close() {
    if (!FSocket.is_open()) return;
    beast::error_code ignored;
    FSocket.shutdown(tcp::socket::shutdown_send, ignored);
    FSocket.close(ignored);
  }

  tcp::socket FSocket;
  beast::flat_buffer FBuffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> FParser;
  TReply FResponse;
  std::string FHead;
  TWorker& FWorker;
  TShared& FShared;
  TClock::time_point FDeadline = TClock::time_point::max();
  std::list<std::weak_ptr<TConnection>>::iterator FListEntry;
  bool FListed = false;
  std::uint64_t FAnswered = 0;
};

beast::flat_buffer NewReadBuffer() { return beast::flat_buffer(kReadBufferLimit); }

void StartIn(TWorker& worker, TShared& shared, tcp::socket socket, beast::flat_buffer buffer) {
  asio::post(worker.Context, [&worker, &shared, s = std::move(socket), b = std::move(buffer)]() mutable {
    std::make_shared<TConnection>(std::move(s), std::move(b), worker, shared)->Start();
  });
}

void MoveTo(TWorker& worker, TShared& shared, tcp::socket socket, beast::flat_buffer buffer) {
#ifdef _WIN32
  (void)worker, (void)shared, (void)socket, (void)buffer;
#else
  beast::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return;  // the socket is gone with its error; the client sees the close
  // Owned until the worker takes it, so that a stop between the two closes it.
  struct TOwned {
    int Fd;
    explicit TOwned(int fd) : Fd(fd) {}
    TOwned(TOwned&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    TOwned(const TOwned&) = delete;
    ~TOwned() {
      if (Fd >= 0) ::close(Fd);
    }
  };
  asio::post(worker.Context, [&worker, &shared, owned = TOwned(fd), b = std::move(buffer)]() mutable {
    tcp::socket s(worker.Context);
    beast::error_code assigned;
    s.assign(shared.Protocol, owned.Fd, assigned);
    if (assigned) return;
    owned.Fd = -1;
    std::make_shared<TConnection>(std::move(s), std::move(b), worker, shared)->Start();
  });
#endif
}

void SweepLate(TWorker& worker) {
  worker.Sweep.expires_after(kSweepEvery);
  worker.Sweep.async_wait([&worker](beast::error_code ec) {
    if (ec) return;
    const auto now = TClock::now();
    // Held while the list is walked, so that none leaves it meanwhile.
    std::vector<std::shared_ptr<TConnection>> open;
    open.reserve(worker.Connections.size());
    for (const auto& entry : worker.Connections) {
      if (auto connection = entry.lock()) open.push_back(std::move(connection));
    }
    for (const auto& connection : open) connection->EndIfLate(now);
    SweepLate(worker);
  });
}

}  // namespace

struct THttpServer::TImpl {
  explicit TImpl(TServerOptions options)
      : Threads(options.Threads != 0 ? options.Threads : std::max(1u, std::thread::hardware_concurrency())),
        Shared(std::move(options), Threads) {
    for (unsigned i = 0; i < Threads; ++i) {
      Workers.push_back(std::make_unique<TWorker>(i, Shared.Options.Roots));
      Shared.Workers.push_back(Workers.back().get());
    }
  }

  // Where connections can move between threads, the listener's thread accepts them and
  // hands each to the thread of the CPU it came in on; elsewhere each is accepted straight
  // into the next thread in turn.
  void Accept() {
    TWorker& into = kMovesConnections ? *Workers[0] : *Workers[ChooseWorker(std::nullopt, OpenCounts(Shared), Turn)];
    Acceptor->async_accept(into.Context, [this, &into](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !Acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors, say: try again shortly instead of spinning.
        RetryTimer->expires_after(std::chrono::milliseconds(100));
        RetryTimer->async_wait([this](beast::error_code waited) {
          if (!waited) Accept();
        });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      TWorker& target =
          kMovesConnections ? *Workers[ChooseWorker(IncomingCpu(Shared, socket), OpenCounts(Shared), Turn)] : into;
      if (&target == &into) {
        StartIn(into, Shared, std::move(socket), NewReadBuffer());
      } else {
        MoveTo(target, Shared, std::move(socket), NewReadBuffer());
      }
      Accept();
    });
  }

  unsigned Threads;
  TShared Shared;
  std::vector<std::unique_ptr<TWorker>> Workers;
  std::optional<tcp::acceptor> Acceptor;
  std::optional<asio::steady_timer> RetryTimer;
  std::size_t Turn = 0;  // the next thread by turns, where the incoming CPU is not known
  tcp::endpoint Bound;
  bool Running = false;
};

THttpServer::THttpServer(TServerOptions options) : FImpl(std::make_unique<TImpl>(std::move(options))) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start() {
  TImpl& impl = *FImpl;
  const std::string where = impl.Shared.Options.Bind + ":" + std::to_string(impl.Shared.Options.Port);
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl.Shared.Options.Bind, ec);
  if (ec) throw EListenError("cannot listen on " + where + ": not a numeric IPv4 or IPv6 address");
  const tcp::endpoint endpoint(address, impl.Shared.Options.Port);
  impl.Shared.Protocol = endpoint.protocol();
  asio::io_context& home = impl.Workers[0]->Context;
  impl.Acceptor.emplace(home);
  impl.RetryTimer.emplace(home);
  auto fail = [&](const beast::error_code& error) {
    impl.Acceptor.reset();
    throw EListenError("cannot listen on " + where + ": " + error.message());
  };
  impl.Acceptor->open(endpoint.protocol(), ec);
  if (ec) fail(ec);
#ifdef _WIN32
  // Windows lets another socket bind a port taken with SO_REUSEADDR: ask for it alone.
  impl.Acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  // A restart may bind while connections of the last run linger in TIME_WAIT.
  impl.Acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (ec) fail(ec);
  impl.Acceptor->bind(endpoint, ec);
  if (ec) fail(ec);
  impl.Acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  impl.Bound = impl.Acceptor->local_endpoint(ec);
  if (ec) fail(ec);
  impl.Accept();
  impl.Running = true;
  for (auto& worker : impl.Workers) {
    TWorker* w = worker.get();
    SweepLate(*w);
    w->Thread = std::thread([w] {
      // Work that never ends: the context runs until Stop.
      auto guard = asio::make_work_guard(w->Context);
      for (;;) {
        try {
          w->Context.run();
          break;
        } catch (const std::exception& e) {
          std::cerr << std::string("karbex http: ") + e.what() + "\n" << std::flush;
        }
      }
    });
  }
}

std::string THttpServer::Address() const { return FImpl->Bound.address().to_string(); }
std::uint16_t THttpServer::Port() const { return FImpl->Bound.port(); }
unsigned THttpServer::ThreadCount() const { return FImpl->Threads; }
TRequestStats& THttpServer::Stats() { return FImpl->Shared.Stats; }

void THttpServer::Stop() {
  TImpl& impl = *FImpl;
  if (!impl.Running) return;
  impl.Running = false;
  asio::post(impl.Workers[0]->Context, [&impl] {
    beast::error_code ignored;
    if (impl.Acceptor) impl.Acceptor->close(ignored);
    if (impl.RetryTimer) impl.RetryTimer->cancel();
  });
  for (auto& worker : impl.Workers) worker->Context.stop();
  for (auto& worker : impl.Workers) {
    if (worker->Thread.joinable()) worker->Thread.join();
  }
  // Connections still open go with their handlers, as each context is destroyed.
  impl.Acceptor.reset();
  impl.RetryTimer.reset();
  impl.Shared.Workers.clear();
  impl.Workers.clear();
}

}  // namespace http
