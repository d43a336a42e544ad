// karbex http in-process: the small rules (targets, ranges, dates, tags) as tables, and a
// real server on a port the system picks, driven by a Beast client over TCP.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/uKarbexFS.h"
#include "http/http_rules.h"
#include "http/reply.h"
#include "http/request_target.h"
#include "http/server.h"
#include "test_files.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using http::TTarget;
using namespace testfiles;

TEST(HttpRules, TargetsNameDocumentsAndNothingElse) {
  using K = TTarget::TKind;
  struct TCase {
    const char* Target;
    K Kind;
    std::size_t Root;
    const char* Folder;
    std::uint32_t Number;
  };
  const TCase cases[] = {
      {"/", K::StatusPage, 0, "", 0},
      {"/metrics", K::Metrics, 0, "", 0},
      {"/OTHER/10000001.htm", K::Document, 0, "OTHER/", 10000001},
      {"/OTHER/10000001.htm?x=1", K::Document, 0, "OTHER/", 10000001},
      {"/ltd/20400000.htm", K::Document, 0, "ltd/", 20400000},
      {"/2/ltd/20000001.htm", K::Document, 2, "ltd/", 20000001},
      {"http://example.org/OTHER/10000001.htm", K::Document, 0, "OTHER/", 10000001},
      {"HTTP://example.org", K::StatusPage, 0, "", 0},
      // Not a document of the two folders.
      {"/OTHER/20000001.htm", K::NotFound, 0, "", 0},  // a company number in the plain folder
      {"/ltd/10000001.htm", K::NotFound, 0, "", 0},
      {"/OTHER/10080001.htm", K::NotFound, 0, "", 0},  // past every range
      {"/OTHER/1000001.htm", K::NotFound, 0, "", 0},   // seven digits
      {"/OTHER/10000001.HTM", K::NotFound, 0, "", 0},
      {"/OTHER/10000001.old.htm", K::NotFound, 0, "", 0},
      {"/other/10000001.htm", K::NotFound, 0, "", 0},
      {"/OTHER/NORM_1.DAT", K::NotFound, 0, "", 0},
      {"/OTHER/", K::NotFound, 0, "", 0},
      {"/0/OTHER/10000001.htm", K::NotFound, 0, "", 0},
      {"/01/OTHER/10000001.htm", K::NotFound, 0, "", 0},
      {"/1/2/OTHER/10000001.htm", K::NotFound, 0, "", 0},
      {"//OTHER/10000001.htm", K::NotFound, 0, "", 0},
      {"/OTHER//10000001.htm", K::NotFound, 0, "", 0},
      {"/OTHER/../OTHER/10000001.htm", K::NotFound, 0, "", 0},
      {"/../etc/Corvix.Ini", K::NotFound, 0, "", 0},
      {"/OTHER/%2e%2e/10000001.htm", K::NotFound, 0, "", 0},
      {"/OTHER%2f10000001.htm", K::NotFound, 0, "", 0},
      {"/OTHER/10000001.htm%00", K::NotFound, 0, "", 0},
      {"/OTHER\\10000001.htm", K::NotFound, 0, "", 0},
      {"/OTHER/10000001.htm#top", K::NotFound, 0, "", 0},
      {"*", K::BadRequest, 0, "", 0},
      {"OTHER/10000001.htm", K::BadRequest, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const TTarget t = http::ParseTarget(c.Target);
    EXPECT_EQ(t.Kind, c.Kind);
    EXPECT_EQ(t.Root, c.Root);
    EXPECT_EQ(t.Folder, c.Folder);
    EXPECT_EQ(t.Number, c.Number);
  }
  // A NUL inside the target.
  EXPECT_EQ(http::ParseTarget(std::string_view("/OTHER/10000001.htm\0x", 22)).Kind, K::NotFound);
}

TEST(HttpRules, OneByteRangeOrTheWholeDocument) {
  using A = http::TRangeAnswer;
  struct TCase {
    const char* Header;
    std::uint64_t Size;
    A Answer;
    std::uint64_t First, Last;
  };
  const TCase cases[] = {
      {"bytes=0-9", 100, A::Partial, 0, 9},        {"bytes=90-", 100, A::Partial, 90, 99},
      {"bytes=-10", 100, A::Partial, 90, 99},      {"bytes=-1000", 100, A::Partial, 0, 99},
      {"bytes=50-1000", 100, A::Partial, 50, 99},  {"bytes=99-99", 100, A::Partial, 99, 99},
      {"bytes=100-", 100, A::Unsatisfiable, 0, 0}, {"bytes=-0", 100, A::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, A::Unsatisfiable, 0, 0},     {"bytes=0-1,5-6", 100, A::Whole, 0, 0},
      {"bytes=9-0", 100, A::Whole, 0, 0},          {"items=0-1", 100, A::Whole, 0, 0},
      {"bytes=x-1", 100, A::Whole, 0, 0},          {"bytes=-", 100, A::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    http::TByteRange range;
    EXPECT_EQ(http::ParseRange(c.Header, c.Size, range), c.Answer);
    if (c.Answer == A::Partial) {
      EXPECT_EQ(range.First, c.First);
      EXPECT_EQ(range.Last, c.Last);
    }
  }
}

// The head as a client parses it: fields in the order added, the close and the length
// last, and for HEAD the length of the body that was dropped.
TEST(HttpReply, HeadsAsSent) {
  struct TCase {
    unsigned Status;
    bool KeepAlive;
    bool Head;
    const char* Body;
    const char* Expected;
  };
  const TCase cases[] = {
      {200, true, false, "<p>x</p>",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n"},
      {200, true, true, "<p>x</p>",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n"},
      {304, true, false, "",
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"},
      {400, false, false, "Bad Request\n",
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
       "12\r\n\r\n"},
      {416, true, false, "",
       "HTTP/1.1 416 Range Not Satisfiable\r\nDate: D\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"},
  };
  http::TReply reply;
  std::string head;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    // One reply object for all: nothing of the last response may stay behind.
    reply.Reset(200);
    reply.Add("Date", "D");
    reply.Add("Content-Type", "text/html");
    reply.SetStatus(c.Status);
    reply.Body() = c.Body;
    reply.SetKeepAlive(c.KeepAlive);
    if (c.Head) reply.DropBody();
    reply.WriteHead(head);
    EXPECT_EQ(head, c.Expected);
    EXPECT_EQ(reply.Body(), c.Head ? "" : c.Body);
  }
}

TEST(HttpRules, DatesAndTags) {
  EXPECT_EQ(http::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::HttpDate(1709210096), "Thu, 29 Feb 2024 12:34:56 GMT");
  EXPECT_EQ(http::HttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(http::HttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  for (std::int64_t t : {0ll, 784111777ll, 1709210096ll, 4102444799ll})
    EXPECT_EQ(http::ParseHttpDate(http::HttpDate(t)), t);
  EXPECT_FALSE(http::ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(http::ParseHttpDate("Sun, 06 Foo 1994 08:49:37 GMT"));

  const std::string tag = http::EntityTag("abc");
  EXPECT_EQ(tag.size(), 34u);
  EXPECT_NE(tag, http::EntityTag("abd"));
  // The tag of the XXH3-128 hash 0x06b05ab6733a618578af5f94892f3950 of "abc", high half first.
  EXPECT_EQ(tag, "\"06b05ab6733a618578af5f94892f3950\"");
  EXPECT_TRUE(http::NoneMatchHits(tag, tag));
  EXPECT_TRUE(http::NoneMatchHits("\"x\", W/" + tag, tag));
  EXPECT_TRUE(http::NoneMatchHits("*", tag));
  EXPECT_FALSE(http::NoneMatchHits("\"x\"", tag));
}

// A site of one root: a stored document and a loose one.
class HttpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = ScratchDir();
    fs::create_directories(FDir / "OTHER");
    fs::create_directories(FDir / "ltd");
    WriteAll(FDir / "src.htm", Pattern(10000, 3));
    container::TKarbexFS((FDir / "ltd" / "FIRM_1.DAT").string(), 20000001)
        .StoreFile(20000005, (FDir / "src.htm").string());
    WriteAll(FDir / "OTHER" / "10000002.htm", Pattern(50, 4));
    http::TServerOptions options;
    options.Port = 0;
    options.Threads = 2;
    options.Charset = "GBK";
    options.Roots = {(FDir / "").string()};
    FServer = std::make_unique<http::THttpServer>(options);
    FServer->Start();
  }
  void TearDown() override {
    FServer.reset();
    fs::remove_all(FDir);
  }

  // Connects and sends the requests one after the other on that one connection.
  std::vector<bhttp::response<bhttp::string_body>> Exchange(
      const std::vector<bhttp::request<bhttp::empty_body>>& requests) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FServer->Port()));
    std::vector<bhttp::response<bhttp::string_body>> answers;
    beast::flat_buffer buffer;
    for (const auto& req : requests) {
      bhttp::write(stream, req);
      bhttp::response_parser<bhttp::string_body> parser;
      parser.skip(req.method() == bhttp::verb::head);
      parser.body_limit(1 << 20);
      bhttp::read(stream, buffer, parser);
      answers.push_back(parser.release());
    }
    return answers;
  }
  static bhttp::request<bhttp::empty_body> Get(const std::string& target, bhttp::verb verb = bhttp::verb::get) {
    bhttp::request<bhttp::empty_body> req{verb, target, 11};
    req.set(bhttp::field::host, "localhost");
    return req;
  }
  static std::string Text(const TBytes& bytes) { return {bytes.begin(), bytes.end()}; }

  fs::path FDir;
  std::unique_ptr<http::THttpServer> FServer;
};

TEST_F(HttpServerTest, AnswersDocumentsOnOneKeptConnection) {
  auto conditional = Get("/ltd/20000005.htm");
  auto ranged = Get("/OTHER/10000002.htm");
  ranged.set(bhttp::field::range, "bytes=10-19");
  const auto answers =
      Exchange({Get("/ltd/20000005.htm"), Get("/OTHER/10000002.htm"), Get("/ltd/20000005.htm", bhttp::verb::head),
                Get("/ltd/20000006.htm"), Get("/OTHER/NORM_1.DAT"), ranged});
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0].result_int(), 200);
  EXPECT_EQ(answers[0].body(), Text(Pattern(10000, 3)));
  EXPECT_EQ(answers[0][bhttp::field::content_type], "text/html; charset=GBK");
  EXPECT_EQ(answers[1].result_int(), 200);
  EXPECT_EQ(answers[1].body(), Text(Pattern(50, 4)));
  EXPECT_EQ(answers[2].result_int(), 200);
  EXPECT_EQ(answers[2][bhttp::field::content_length], "10000");
  EXPECT_EQ(answers[2][bhttp::field::etag], answers[0][bhttp::field::etag]);
  EXPECT_EQ(answers[3].result_int(), 404);
  EXPECT_EQ(answers[4].result_int(), 404);
  EXPECT_EQ(answers[5].result_int(), 206);
  EXPECT_EQ(answers[5].body(), Text(Pattern(50, 4)).substr(10, 10));
  EXPECT_EQ(answers[5][bhttp::field::content_range], "bytes 10-19/50");

  conditional.set(bhttp::field::if_none_match, answers[0][bhttp::field::etag]);
  auto post = Get("/ltd/20000005.htm", bhttp::verb::post);
  const auto more = Exchange({conditional, post});
  EXPECT_EQ(more[0].result_int(), 304);
  EXPECT_TRUE(more[0].body().empty());
  EXPECT_EQ(more[1].result_int(), 405);
  EXPECT_EQ(more[1][bhttp::field::allow], "GET, HEAD");

  const auto snapshot = FServer->Stats().Snapshot();
  EXPECT_EQ(snapshot.RequestsByStatus.at(200), 3u);
  EXPECT_EQ(snapshot.RequestsByStatus.at(404), 2u);
  EXPECT_EQ(snapshot.RequestsByStatus.at(405), 1u);
}

// Many connections open at once, each handed to one of the server's threads (the one of
// the CPU it came in on, or another when that one holds far more): every one is answered,
// twice, with its own document, whichever thread took it.
TEST_F(HttpServerTest, ManyConnectionsOpenAtOnceAreEachAnswered) {
  asio::io_context io;
  std::vector<std::unique_ptr<beast::tcp_stream>> streams;
  for (int i = 0; i < 24; ++i) {
    streams.push_back(std::make_unique<beast::tcp_stream>(io));
    streams.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), FServer->Port()));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const bool stored = (i + round) % 2 == 0;
      bhttp::write(*streams[i], Get(stored ? "/ltd/20000005.htm" : "/OTHER/10000002.htm"));
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const bool stored = (i + round) % 2 == 0;
      beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> answer;
      bhttp::read(*streams[i], buffer, answer);
      EXPECT_EQ(answer.result_int(), 200) << "connection " << i << ", round " << round;
      EXPECT_EQ(answer.body(), stored ? Text(Pattern(10000, 3)) : Text(Pattern(50, 4)))
          << "connection " << i << ", round " << round;
    }
  }
  EXPECT_EQ(FServer->Stats().Snapshot().RequestsByStatus.at(200), 48u);
}

// A connection that moves to another thread after every answer (its requests "come in"
// on a new CPU each time) keeps what it has read: pipelined requests sent in one write
// are all answered, in order, by the threads it passes through.
TEST_F(HttpServerTest, AConnectionMovedBetweenThreadsLosesNoRequest) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows a connection stays with the thread that accepted it";
#else
  std::atomic<unsigned> nextCpu{0};
  std::mutex seenMutex;
  std::set<std::thread::id> askedBy;
  http::TServerOptions options;
  options.Port = 0;
  options.Threads = 3;
  options.LookEvery = 1;
  options.Roots = {(FDir / "").string()};
  options.IncomingCpu = [&](std::uintptr_t) -> std::optional<unsigned> {
    std::lock_guard<std::mutex> lock(seenMutex);
    askedBy.insert(std::this_thread::get_id());
    return nextCpu++;
  };
  http::THttpServer server(options);
  server.Start();

  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  beast::flat_buffer buffer;
  for (int batch = 0; batch < 3; ++batch) {
    std::string pipelined;
    for (int i = 0; i < 8; ++i) {
      std::ostringstream one;
      one << Get(i % 2 == 0 ? "/ltd/20000005.htm" : "/OTHER/10000002.htm");
      pipelined += one.str();
    }
    asio::write(stream.socket(), asio::buffer(pipelined));
    for (int i = 0; i < 8; ++i) {
      bhttp::response<bhttp::string_body> answer;
      bool done = false;
      beast::error_code error;
      bhttp::async_read(stream, buffer, answer, [&](beast::error_code ec, std::size_t) {
        error = ec;
        done = true;
      });
      io.restart();
      io.run_for(std::chrono::seconds(20));
      ASSERT_TRUE(done) << "no answer " << i << " of batch " << batch << " within 20 s";
      ASSERT_FALSE(error) << error.message();
      EXPECT_EQ(answer.result_int(), 200);
      EXPECT_EQ(answer.body(), i % 2 == 0 ? Text(Pattern(10000, 3)) : Text(Pattern(50, 4))) << i;
    }
  }
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(askedBy.size(), 3u) << "the connection was not served by every thread";
#endif
}

TEST_F(HttpServerTest, APortTakenIsNamedWithItsReason) {
  http::TServerOptions options;
  options.Port = FServer->Port();
  http::THttpServer second(options);
  try {
    second.Start();
    FAIL() << "a second server bound the same port";
  } catch (const http::EListenError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(FServer->Port()) + ": "),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
