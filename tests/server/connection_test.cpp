// The request reader over real loopback sockets, driven byte for byte by a raw
// client.
#include "server/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/json_size.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"
#include "server/static_files.hpp"
#include "support/heap_in_use.hpp"
#include "support/net_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// The fault POST "/api/network/heartbeat" raises inside its handler, named by
// the request's body: memory that cannot be had, a thread that cannot be
// made, a library's error, something that is no std::exception at all.
boost::asio::awaitable<Response> faulty_handler(const ParsedRequest& r, RequestContext&) {
  if (r.body == "memory") throw std::bad_alloc();
  if (r.body == "thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  if (r.body == "other") throw 42;
  throw std::runtime_error("handler fault");
  co_return Response{};
}

// GET/any "/api/status" echoes what the reader parsed; POST
// "/api/network/heartbeat" fails inside the handler (faulty_handler); GET
// "/api/network/stats" sends part of a file range and then fails.
std::shared_ptr<ServerContext> echo_context() {
  auto ctx = std::make_shared<ServerContext>();
  ctx->seed.is_seed = true;
  ctx->limits.read_timeout = 300ms;
  ctx->limits.drain_timeout = 300ms;
  ctx->routes.set(RouteId::Status, [](const ParsedRequest& r, RequestContext&) -> boost::asio::awaitable<Response> {
    json::Value v = json::Value::object();
    v["method"] = r.method;
    v["target"] = r.target;
    v["path"] = r.path;
    v["head"] = r.head;
    v["body"] = r.body;
    v["peer"] = r.peer.ip;
    json::Value q = json::Value::object();
    for (const auto& [k, val] : r.query) q[k] = val;
    v["query"] = q;
    co_return json_response(200, v);
  });
  ctx->routes.set(RouteId::NetworkHeartbeat, faulty_handler);
  // A range longer than the file behind it, whose report of the bytes sent
  // fails: the fault comes once part of the body is out.
  ctx->routes.set(RouteId::NetworkStats, [](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
    const int fd = ::memfd_create("part", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, "0123456789", 10) != 10) throw std::runtime_error("no file");
    Response reply = bytes_response("text/plain", "");
    reply.file = FileRange{std::make_shared<common::UniqueFd>(fd), 0, 4096,
                           [](std::uint64_t) { throw std::runtime_error("report failed"); }};
    co_return reply;
  });
  return ctx;
}

class ConnectionTest : public ::testing::Test {
 protected:
  testing::IoRunner runner;
  std::shared_ptr<ServerContext> ctx = echo_context();
  std::filesystem::path web_root = "/nonexistent-web-root";
  testing::LoopbackListener server{runner.io(),
                                   [this](boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint p) {
                                     return serve_connection(std::move(s), p, web_root, ctx);
                                   }};

  std::string exchange(std::string_view request, bool half_close = true) {
    return testing::raw_exchange(server.port(), request, half_close);
  }
  // The echoed request of a 200 reply.
  static json::Value echoed(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    if (at == std::string::npos) return {};
    auto v = json::parse(std::string_view(reply).substr(at + 4));
    EXPECT_TRUE(v.has_value()) << reply;
    return v ? *v : json::Value{};
  }
};

TEST_F(ConnectionTest, ParsesRequestsAsReceived) {
  struct Case {
    const char* name;
    std::string request;
    const char* method;
    const char* path;
    std::string body;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"crlf head", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/api/status", ""},
      {"bare line feeds", "POST /api/status HTTP/1.1\nContent-Length: 2\n\nhi", "POST", "/api/status", "hi"},
      {"crlf terminator wins over an earlier bare one", "PUT /api/status HTTP/1.1\nA: 1\n\nB: 2\r\n\r\nxyz", "PUT",
       "/api/status", "xyz"},
      {"lower-case method kept", "get /api/status HTTP/1.1\r\n\r\n", "get", "/api/status", ""},
      {"invalid length counts as 0, bytes after the head still form the body",
       "POST /api/status HTTP/1.1\r\nContent-Length: abc\r\n\r\n{\"a\":1}", "POST", "/api/status", "{\"a\":1}"},
      {"negative length", "POST /api/status HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc", "POST", "/api/status", "abc"},
      {"no length, body in the same packet", "POST /api/status HTTP/1.1\r\n\r\nbody", "POST", "/api/status", "body"},
      {"bytes after the announced length are not part of the body",
       "POST /api/status HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef", "POST", "/api/status", "ab"},
      {"BOM and blanks removed", "POST /api/status HTTP/1.1\r\n\r\n" + bom + " \n {\"k\":true} \r\n", "POST",
       "/api/status", "{\"k\":true}"},
      {"invalid UTF-8 body is empty", "POST /api/status HTTP/1.1\r\n\r\n{\"k\":\"\xFF\"}", "POST", "/api/status", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = echoed(exchange(c.request));
    EXPECT_EQ(*v.get_string("method"), c.method);
    EXPECT_EQ(*v.get_string("path"), c.path);
    EXPECT_EQ(*v.get_string("body"), c.body);
    EXPECT_EQ(*v.get_string("peer"), "127.0.0.1");
  }
}

TEST_F(ConnectionTest, QueryAndHeadText) {
  auto v = echoed(exchange("GET /api/status?a=1&a=2&b&=3&c=x=y HTTP/1.1\nX-Test: Value\n\n"));
  EXPECT_EQ(v["query"].dump(), R"({"":"3","a":"2","c":"x=y"})");
  EXPECT_EQ(*v.get_string("target"), "/api/status?a=1&a=2&b&=3&c=x=y");
  EXPECT_EQ(*v.get_string("head"), "GET /api/status?a=1&a=2&b&=3&c=x=y HTTP/1.1\nX-Test: Value");
  EXPECT_EQ(echoed(exchange("GET /api/status?x HTTP/1.1\r\n\r\n"))["query"].dump(), "{}");
}

TEST_F(ConnectionTest, HeadSplitOverManyWritesIsAnsweredOnce) {
  RawClient c(server.port());
  for (std::string_view piece : {"GE", "T /api/st", "atus HT", "TP/1.1\r", "\n\r", "\n"}) {
    ASSERT_TRUE(c.send(piece));
    std::this_thread::sleep_for(5ms);
  }
  auto reply = c.read_all();
  EXPECT_EQ(*echoed(reply).get_string("method"), "GET");
  EXPECT_EQ(reply.find("HTTP/1.1 200", 1), std::string::npos);
}

TEST_F(ConnectionTest, PayloadTooLargeIsExact) {
  const std::string too_large(kPayloadTooLargeReply);
  ASSERT_EQ(too_large.size(), 81u);
  EXPECT_EQ(exchange("POST /api/status HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"), too_large);
  // The last Content-Length line decides, also an unreadable one.
  EXPECT_EQ(exchange("POST /api/status HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: +16777217\r\n\r\nabc"),
            too_large);
  EXPECT_TRUE(exchange("POST /api/status HTTP/1.1\r\nContent-Length: 99999999\r\nCONTENT-LENGTH: x\r\n\r\nab")
                  .starts_with("HTTP/1.1 200 OK"));
  // Exactly 16 MiB is accepted: the reply comes from what arrived before the client closed.
  auto v = echoed(exchange("POST /api/status HTTP/1.1\r\nContent-Length: 16777216\r\n\r\npartial"));
  EXPECT_EQ(*v.get_string("body"), "partial");
  // Expect: 100-continue in any letter case is answered before the refusal.
  EXPECT_EQ(exchange("POST /api/status HTTP/1.1\r\nEXPECT: 100-Continue\r\nContent-Length: 16777217\r\n\r\n"),
            std::string(kContinueReply) + too_large);
}

TEST_F(ConnectionTest, ContinueThenReply) {
  RawClient c(server.port());
  c.send("POST /api/status HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The interim reply comes before any body byte is sent.
  ASSERT_EQ(c.read_exactly(kContinueReply.size()), kContinueReply);
  c.send("ping");
  EXPECT_EQ(*echoed(c.read_all()).get_string("body"), "ping");
}

TEST_F(ConnectionTest, ShorterBodyThenCloseIsHandled) {
  RawClient c(server.port());
  c.send("POST /api/status HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"x\":");
  c.send("1}");
  c.shutdown_write();
  EXPECT_EQ(*echoed(c.read_all()).get_string("body"), "{\"x\":1}");
}

TEST_F(ConnectionTest, ShorterBodyCutAtTheReadLimit) {
  RawClient c(server.port());
  c.send("POST /api/status HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  // No close from the client: the body read gives up after the (short) read limit.
  EXPECT_EQ(*echoed(c.read_all()).get_string("body"), "abc");
}

// A file range longer than the stream buffer goes out whole after its head,
// and the handler learns how much was sent.
TEST_F(ConnectionTest, FileRangeReply) {
  testing::TempDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  testing::put(dir.path, "blob", content);
  const auto file = std::make_shared<common::UniqueFd>(::open((dir.path / "blob").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file->get(), 0);
  std::atomic<std::uint64_t> reported{0};
  ctx->routes.set(RouteId::ModelDownload,
                  [&](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                    Response r;
                    r.content_type = "application/octet-stream";
                    r.fields = kAnyOriginFields;
                    r.file = FileRange{file, 1000, 150000, [&](std::uint64_t sent) { reported = sent; }};
                    co_return r;
                  });
  EXPECT_EQ(exchange("GET /api/model/download HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 150000\r\n"
            "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" +
                content.substr(1000, 150000));
  EXPECT_EQ(reported.load(), 150000u);
}

// A file that shrinks after its reply was made ends the stream early: the
// head keeps the length it was opened with, the body stops where the file now
// ends with a reset, and the handler learns how much was sent. Model chunks and
// dashboard files alike (a dashboard file was once read whole before the reply).
TEST_F(ConnectionTest, FileRangeEndsEarlyWhenTheFileShrinks) {
  testing::TempDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  struct Case {
    const char* name;
    std::function<Response(const std::filesystem::path&)> reply;
    std::string head;
    std::string body;  // what is sent once the file is cut to 70000 bytes
  };
  const Case cases[] = {
      {"a model chunk's range",
       [](const std::filesystem::path& file) {
         Response r;
         r.content_type = "application/octet-stream";
         r.fields = kAnyOriginFields;
         r.file = FileRange{std::make_shared<common::UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), 1000,
                            150000, {}};
         return r;
       },
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 150000\r\n"
       "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n",
       content.substr(1000, 69000)},
      {"a dashboard file",
       [](const std::filesystem::path& file) { return serve_static_file("/blob.bin", file.parent_path()); },
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 200000\r\n"
       "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n",
       content.substr(0, 70000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put(dir.path, "blob.bin", content);
    const auto file = dir.path / "blob.bin";
    std::atomic<std::uint64_t> reported{0};
    ctx->routes.set(RouteId::ModelDownload,
                    [&](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                      Response r = c.reply(file);
                      if (r.file) r.file->on_sent = [&](std::uint64_t sent) { reported = sent; };
                      std::filesystem::resize_file(file, 70000);
                      co_return r;
                    });
    // The stream ends with a reset, so the reader may lose what it had not
    // read yet; what it did read is the start of the reply.
    const std::string got = exchange("GET /api/model/download HTTP/1.1\r\n\r\n");
    const std::string sent = c.head + c.body;
    EXPECT_TRUE(sent.starts_with(got)) << got.size() << " bytes read";
    EXPECT_EQ(reported.load(), c.body.size());
  }
}

// A reader that takes nothing is cut once a write has made no progress for the
// write limit; the handler is told how little went out.
TEST_F(ConnectionTest, StalledFileReaderIsCutAtTheWriteLimit) {
  testing::TempDir dir;
  const std::uint64_t size = 32u << 20;  // more than the socket buffers hold
  testing::put(dir.path, "big", std::string(size, 'x'));
  std::promise<std::uint64_t> reported;
  ctx->routes.set(RouteId::ModelDownload,
                  [&](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                    Response r;
                    r.file = FileRange{std::make_shared<common::UniqueFd>(
                                           ::open((dir.path / "big").c_str(), O_RDONLY | O_CLOEXEC)),
                                       0, size, [&](std::uint64_t sent) { reported.set_value(sent); }};
                    co_return r;
                  });
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET /api/model/download HTTP/1.1\r\n\r\n"));
  auto sent = reported.get_future();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_LT(sent.get(), size);
}

// A reader that goes away in the middle of a file ends its stream; nothing
// else happens to the process (this one keeps SIGPIPE's default, which ends
// it).
TEST_F(ConnectionTest, FileReaderThatGoesAwayEndsItsStream) {
  testing::TempDir dir;
  const std::uint64_t size = 32u << 20;
  testing::put(dir.path, "big", std::string(size, 'x'));
  for (int round = 0; round < 5; ++round) {
    std::promise<std::uint64_t> reported;
    ctx->routes.set(RouteId::ModelDownload,
                    [&](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                      Response r;
                      r.file = FileRange{std::make_shared<common::UniqueFd>(
                                             ::open((dir.path / "big").c_str(), O_RDONLY | O_CLOEXEC)),
                                         0, size, [&](std::uint64_t sent) { reported.set_value(sent); }};
                      co_return r;
                    });
    {
      RawClient c(server.port());
      ASSERT_TRUE(c.send("GET /api/model/download HTTP/1.1\r\n\r\n"));
      EXPECT_FALSE(c.read_exactly(100000).empty());
      c.shutdown_write();
    }
    auto sent = reported.get_future();
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
    EXPECT_LT(sent.get(), size);
  }
}

// Dashboard files over a real connection: looked up and opened off the event
// loop, then streamed; the bytes are the head and the file, exactly.
TEST_F(ConnectionTest, DashboardFilesAreStreamedWhole) {
  testing::TempDir dir;
  web_root = dir.path;
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  testing::put(dir.path, "index.html", "<html>index</html>");
  testing::put(dir.path, "bundle.js", big);
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/bundle.js", "application/javascript", big},
      {"/", "text/html", "<html>index</html>"},
      {"/settings", "text/html", "<html>index</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exchange(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n"),
              std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                  "\r\nContent-Length: " + std::to_string(c.body.size()) +
                  "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" + c.body);
  }
}

TEST_F(ConnectionTest, PreflightIsFixed) {
  const std::string expected =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(expected.size(), 198u);
  EXPECT_EQ(exchange("OPTIONS /anything HTTP/1.1\r\n\r\n"), expected);
  EXPECT_EQ(exchange("OPTIONS /api/stop HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n"), expected);
}

TEST_F(ConnectionTest, SilentCloses) {
  {
    SCOPED_TRACE("a client that sends nothing is cut at the read limit");
    RawClient c(server.port());
    EXPECT_EQ(c.read_all(), "");
    EXPECT_TRUE(c.ended_cleanly());
  }
  {
    SCOPED_TRACE("a head that stops arriving");
    RawClient c(server.port());
    c.send("GET /api/status HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(c.read_all(), "");
  }
  {
    SCOPED_TRACE("end of stream before the head is complete");
    EXPECT_EQ(exchange("GET /api/status HTTP/1.1\r\n"), "");
  }
  {
    SCOPED_TRACE("more than 64 KiB without a terminator");
    RawClient c(server.port());
    c.send(std::string(70000, 'a'));  // may fail part-way once the server closes
    EXPECT_EQ(c.read_all(), "");
  }
}

// A fault inside a handler ends this connection only, and before any byte of
// the reply its client still gets a status line: the reply budget's 503 for
// memory, a 500 with the fault's text otherwise.
TEST_F(ConnectionTest, AHandlerFaultIsAnsweredWithAStatusLine) {
  const std::string json_head =
      "Content-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\n";
  const auto failed = [&](std::string_view body) {
    return "HTTP/1.1 500 Internal Server Error\r\n" + json_head + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  const struct {
    const char* fault;
    std::string reply;
  } cases[] = {
      {"memory", reply_bytes(reply_budget_busy_response())},
      {"thread", failed(R"({"error":"Request failed: thread: Resource temporarily unavailable","success":false})")},
      {"library", failed(R"({"error":"Request failed: handler fault","success":false})")},
      {"other", failed(R"({"error":"Request failed","success":false})")},
  };
  ASSERT_TRUE(cases[0].reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << cases[0].reply;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    RawClient client(server.port());
    client.send(fmt::format("POST /api/network/heartbeat HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}",
                            std::strlen(c.fault), c.fault));
    client.shutdown_write();
    EXPECT_EQ(client.read_all(), c.reply);
    EXPECT_TRUE(client.ended_cleanly());
    EXPECT_TRUE(exchange("GET /api/status HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  }
}

// A fault once part of the reply is out cannot be answered: the client sees
// the connection reset, never a clean end after a short body.
TEST_F(ConnectionTest, AFaultPartWayThroughTheReplyEndsItWithAReset) {
  RawClient client(server.port());
  client.send("GET /api/network/stats HTTP/1.1\r\n\r\n");
  client.shutdown_write();
  const std::string reply = client.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n0123456789")) << reply;
  EXPECT_FALSE(client.ended_cleanly());
}

TEST_F(ConnectionTest, TerminatorInTheReadThatPassesTheHeadLimitIsAccepted) {
  // 65,534 bytes of one long method token, then the terminator: 65,538 bytes in all.
  auto reply = exchange(std::string(65534, 'X') + "\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain")) << reply.substr(0, 80);
}

TEST_F(ConnectionTest, ReplyIsNotLostWhileTheClientStillSends) {
  RawClient c(server.port());
  c.send("POST /api/status HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n");
  std::thread writer([&] {
    c.send(std::string(256 * 1024, 'b'));
    c.shutdown_write();
  });
  auto reply = c.read_all();
  writer.join();
  EXPECT_EQ(reply, std::string(kPayloadTooLargeReply));
}

// Sends `bytes` one at a time, `gap` apart; stops when the server has closed.
void trickle(RawClient& c, std::string_view bytes, std::chrono::milliseconds gap) {
  for (char b : bytes) {
    if (!c.send(std::string_view(&b, 1))) return;
    std::this_thread::sleep_for(gap);
  }
}

// The margins are wide so that a loaded machine, which only sends later than
// asked, cannot bring the timely head past its deadline.
TEST_F(ConnectionTest, HeadMustArriveWithinItsDeadline) {
  ctx->limits.read_timeout = 1500ms;
  ctx->limits.head_deadline = 2000ms;
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    SCOPED_TRACE("every byte within the read limit, the whole head too late");
    RawClient c(server.port(), 30000ms);
    std::thread sender([&] { trickle(c, head, 150ms); });  // ~5.7 s in all
    EXPECT_EQ(c.read_all(), "");
    sender.join();
  }
  {
    SCOPED_TRACE("the same head in time is answered");
    RawClient c(server.port(), 30000ms);
    const std::string_view h = head;
    for (std::string_view part : {h.substr(0, 9), h.substr(9, 20), h.substr(29)}) {  // in three reads
      ASSERT_TRUE(c.send(part));
      std::this_thread::sleep_for(20ms);
    }
    const json::Value reply = echoed(c.read_all());
    ASSERT_TRUE(reply.get_string("path"));
    EXPECT_EQ(*reply.get_string("path"), "/api/status");
  }
}

// Bodies of several shapes at once, each on its own connection, with a short
// window: those that bring the minimum in every window are read whole; those
// that stall are cut soon after, also when they sent much at once before (the
// average rule kept those over half a minute).
TEST_F(ConnectionTest, BodyProgressIsJudgedPerWindow) {
  ctx->limits.read_timeout = 2000ms;  // above every gap the senders leave
  ctx->limits.body_window = 500ms;
  ctx->limits.body_window_bytes = 3000;
  // `bytes` sent `times` times, `gap` apart.
  struct Step {
    std::size_t bytes;
    int times;
    std::chrono::milliseconds gap;
  };
  struct Shape {
    const char* name;
    std::vector<Step> steps;
    bool then_stall;  // then a byte every 50 ms of an announced length never reached
  };
  const Shape shapes[] = {
      {"steady above the minimum", {{3000, 40, 50ms}}, false},
      {"slow start, then fast", {{1, 3, 100ms}, {3000, 30, 50ms}}, false},
      {"a trickle from the start", {}, true},
      {"front-loaded, then a trickle", {{200000, 1, 0ms}}, true},
      {"front-loaded after a steady start, then a trickle", {{3000, 30, 50ms}, {200000, 1, 0ms}}, true},
  };
  struct Result {
    std::string reply;
    std::size_t announced = 0;
    std::chrono::steady_clock::time_point stalled, ended;
  };
  std::vector<Result> results(std::size(shapes));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    runs.emplace_back([&, i] {
      const Shape& shape = shapes[i];
      Result& result = results[i];
      for (const Step& step : shape.steps) result.announced += step.bytes * static_cast<std::size_t>(step.times);
      if (shape.then_stall) result.announced += 1000000;
      RawClient c(server.port(), 30000ms);
      c.send("POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(result.announced) + "\r\n\r\n");
      std::atomic<bool> answered{false};
      std::thread sender([&] {
        for (const Step& step : shape.steps) {
          for (int k = 0; k < step.times && !answered; ++k) {
            if (!c.send(std::string(step.bytes, 'a'))) return;
            std::this_thread::sleep_for(step.gap);
          }
        }
        result.stalled = std::chrono::steady_clock::now();
        while (shape.then_stall && !answered && c.send("a")) std::this_thread::sleep_for(50ms);
      });
      result.reply = c.read_all();
      result.ended = std::chrono::steady_clock::now();
      answered = true;
      sender.join();
    });
  }
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE(shapes[i].name);
    const auto v = echoed(results[i].reply);
    const std::size_t read = v.get_string("body") ? v.get_string("body")->size() : 0;
    if (!shapes[i].then_stall) {
      EXPECT_EQ(read, results[i].announced);
      continue;
    }
    EXPECT_LT(read, results[i].announced);
    // One window after the stall (two after the start when it stalled in the
    // first), with generous slack for a loaded machine.
    EXPECT_LT(results[i].ended - results[i].stalled, 4s);
  }
}

// Sixteen bodies send all but 64 KiB of their announced length at once, then a
// byte at a time: together they hold all of the body budget but 1 MiB (the
// real shape: bodies of 16 MiB in the 256 MiB budget, here at a sixteenth of
// the size, so a loaded machine reads them quickly too). Each is cut about a
// window after its front-load arrived, giving its room back, so a transfer
// that needs more than that 1 MiB is answered rather than refused after a
// read limit of waiting.
TEST_F(ConnectionTest, StalledFrontLoadedBodiesGiveTheirRoomBack) {
  ctx->limits.read_timeout = 3000ms;  // above the trickle's gaps; also the wait for room
  ctx->limits.body_window = 1000ms;   // the real window's bytes (60 KiB) in a fifteenth of its time
  ctx->body_budget = std::make_shared<AsyncBudget>(std::uint64_t{16} << 20);
  ctx->routes.set(RouteId::LedgerTransfer,
                  [](const ParsedRequest& r, RequestContext&) -> boost::asio::awaitable<Response> {
                    json::Value v = json::Value::object();
                    v["body"] = r.body;
                    co_return json_response(200, v);
                  });
  constexpr std::size_t kBodies = 16;
  constexpr std::size_t kAnnounced = std::size_t{1} << 20;
  constexpr std::size_t kFrontLoad = kAnnounced - (std::size_t{64} << 10);
  ASSERT_EQ(ctx->body_budget->capacity() - kBodies * kFrontLoad, std::uint64_t{1} << 20);
  const std::string front(kFrontLoad, ' ');  // blanks: the body text is empty, nothing to parse
  using SteadyClock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<RawClient>> stalled;
  std::vector<SteadyClock::time_point> loaded(kBodies), ended(kBodies);
  std::vector<std::string> replies(kBodies);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kBodies; ++i) {
    auto& c = *stalled.emplace_back(std::make_unique<RawClient>(server.port(), 30000ms));
    ASSERT_TRUE(
        c.send("POST /api/ledger/transfer HTTP/1.1\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n"));
    // Each reply is timed as it comes, whatever the other bodies still do.
    readers.emplace_back([&, i, client = &c] {
      replies[i] = client->read_all();
      ended[i] = SteadyClock::now();
    });
  }
  for (std::size_t i = 0; i < kBodies; ++i) {
    ASSERT_TRUE(stalled[i]->send(front));
    loaded[i] = SteadyClock::now();
  }

  // A byte every 2/3 of a window on each (a byte every 10 s at the real window).
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : stalled) c->send(" ");
      std::this_thread::sleep_for(667ms);
    }
  });
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < kBodies; ++i) {
    SCOPED_TRACE(i);
    // Answered from what had arrived, a window after the front-load (two
    // after the start) with generous slack; the trickle alone would keep them
    // for good, and an average over the whole body sixteen windows.
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 200 OK")) << replies[i].substr(0, 40);
    EXPECT_LT(ended[i] - loaded[i], 6s);
  }

  const std::string transfer = R"({"amount":5,"from":"alice","to":"bob"})";
  const std::string body = transfer + std::string(std::size_t{2} << 20, ' ');
  auto v = echoed(exchange("POST /api/ledger/transfer HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
  EXPECT_EQ(*v.get_string("body"), transfer);
  stop = true;
  trickle.join();
  EXPECT_EQ(ctx->body_budget->in_use(), 0u);
}

// More is asked than the body budget holds (as 64 bodies of 16 MiB - 64 KiB
// sent at once against the 256 MiB budget; here sixteen bodies against room
// for four and a little, on shorter clocks). The room goes whole to the oldest
// bodies: the first four are read at once and, once they end, the next
// four take all of their room (and, a byte at a time after that, hold it until
// the progress rule cuts them); the others, having waited a read time-out in
// all, get 503 and give back what they held. A transfer sent meanwhile is
// answered or refused within its own wait, everything ends within a few
// windows, and the budget is empty again.
TEST_F(ConnectionTest, OverSubscribedBodiesCompleteOldestFirst) {
  constexpr std::size_t kBodies = 16;
  constexpr std::size_t kFits = 4;
  constexpr std::size_t kFrontLoad = std::size_t{48} << 10;
  constexpr std::size_t kTail = std::size_t{16} << 10;
  // The second four are cut two windows after they came; the others' wait
  // for room ends well before.
  ctx->limits.read_timeout = 1000ms;  // all of a body's waits for room (and each read)
  ctx->limits.body_window = 1500ms;
  ctx->limits.body_window_bytes = std::size_t{8} << 10;  // a front-load brings it; a byte at a time does not
  ctx->body_budget = std::make_shared<AsyncBudget>(kFits * kFrontLoad + (std::size_t{32} << 10));
  AsyncBudget& budget = *ctx->body_budget;
  using SteadyClock = std::chrono::steady_clock;
  const auto wait_until = [](const std::function<bool()>& done) {
    for (const auto give_up = SteadyClock::now() + 20s; !done() && SteadyClock::now() < give_up;)
      std::this_thread::sleep_for(1ms);
    return done();
  };

  // One body after the other, so their order of arrival is known: each is
  // sent once the one before is read (the first four) or waits for room.
  const std::string body_request =
      "POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(kFrontLoad + kTail) + "\r\n\r\n" +
      std::string(kFrontLoad, ' ');
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kBodies; ++i) clients.push_back(std::make_unique<RawClient>(server.port(), 30000ms));
  std::vector<std::string> replies(kBodies);
  std::vector<SteadyClock::time_point> ended(kBodies);
  std::vector<std::thread> senders;
  bool all_placed = true;
  for (std::size_t i = 0; i < kBodies && all_placed; ++i) {
    senders.emplace_back([&, i] {
      clients[i]->send(body_request);
      replies[i] = clients[i]->read_all();
      ended[i] = SteadyClock::now();
    });
    all_placed = i < kFits ? wait_until([&] { return budget.in_use() == (i + 1) * kFrontLoad; })
                           : wait_until([&] { return budget.waiting() == i - kFits + 1; });
    EXPECT_TRUE(all_placed) << "body " << i << ": " << budget.in_use() << " bytes held, " << budget.waiting()
                            << " waiting";
  }
  const auto placed = SteadyClock::now();

  // The first four finish (their clients stop sending: they are answered from
  // what arrived); the others send a byte now and then.
  for (std::size_t i = 0; i < kFits; ++i) clients[i]->shutdown_write();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (std::size_t i = kFits; i < kBodies; ++i) clients[i]->send(" ");
      std::this_thread::sleep_for(300ms);
    }
  });
  // A transfer needing more room than is left, sent while the bodies after
  // the first four wait.
  const std::string transfer = R"({"amount":5,"from":"alice","to":"bob"})";
  const std::string probe_body = transfer + std::string(std::size_t{64} << 10, ' ');
  std::string probe_reply;
  SteadyClock::duration probe_took{};
  std::thread probe([&] {
    const auto sent = SteadyClock::now();
    RawClient c(server.port(), 30000ms);
    c.send("POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(probe_body.size()) + "\r\n\r\n" +
           probe_body);
    probe_reply = c.read_all();
    probe_took = SteadyClock::now() - sent;
  });
  for (auto& t : senders) t.join();
  probe.join();
  stop = true;
  trickle.join();
  if (!all_placed) return;

  for (std::size_t i = 0; i < kBodies; ++i) {
    SCOPED_TRACE("body " + std::to_string(i));
    if (i < 2 * kFits) {
      EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 200 OK")) << replies[i].substr(0, 60);
    } else {
      EXPECT_EQ(replies[i], std::string(kBodyBudgetBusyReply));
    }
    // The second four are cut two windows after they came, the last ones end
    // a read time-out after they began to wait: with slack for a loaded machine.
    EXPECT_LT(ended[i] - placed, 3s + 3s);
  }
  EXPECT_TRUE(probe_reply.starts_with("HTTP/1.1 200 OK") || probe_reply == kBodyBudgetBusyReply)
      << probe_reply.substr(0, 60);
  EXPECT_LT(probe_took, 1s + 2s);

  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  // All of the room is free: a body of the whole budget is read at once.
  const std::string whole = transfer + std::string(budget.capacity() - transfer.size(), ' ');
  EXPECT_EQ(*echoed(exchange("POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(whole.size()) +
                             "\r\n\r\n" + whole))
                 .get_string("body"),
            transfer);
}

// Bodies that each send most of their length at once fill the body budget,
// then send the rest a piece at a time: every piece needs room that bodies
// waiting for more themselves hold. The youngest of those give their room back
// at once (503) and the oldest are read whole, long before a body's allowance
// for waiting (here far longer than the test may take) runs out; a small
// transfer that queued behind them meanwhile is answered.
TEST_F(ConnectionTest, BodiesWaitingOnEachOtherGiveWayToTheOldest) {
  constexpr std::size_t kBodies = 5;
  constexpr std::size_t kFrontLoad = std::size_t{48} << 10;
  constexpr std::size_t kTail = std::size_t{16} << 10;
  constexpr std::size_t kPiece = std::size_t{2} << 10;
  // Never reached here: without giving way, every body would wait this long.
  ctx->limits.read_timeout = 600000ms;  // all of a body's waits for room (and each read)
  ctx->limits.body_window = 600000ms;
  ctx->body_budget = std::make_shared<AsyncBudget>(kBodies * kFrontLoad);  // the front-loads fill it
  AsyncBudget& budget = *ctx->body_budget;
  using SteadyClock = std::chrono::steady_clock;
  const auto wait_until = [](const std::function<bool()>& done) {
    for (const auto give_up = SteadyClock::now() + 20s; !done() && SteadyClock::now() < give_up;)
      std::this_thread::sleep_for(1ms);
    return done();
  };

  // The bodies come one after the other, so their order is known; each
  // reply is read as it comes (a reply the server never sends ends the
  // client's read after 30 s, far sooner than the bodies' allowance).
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> replies(kBodies);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kBodies; ++i) {
    auto& c = *clients.emplace_back(std::make_unique<RawClient>(server.port(), 30000ms));
    ASSERT_TRUE(c.send("POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(kFrontLoad + kTail) +
                       "\r\n\r\n" + std::string(kFrontLoad, 'a')));
    ASSERT_TRUE(wait_until([&] { return budget.in_use() == (i + 1) * kFrontLoad; })) << budget.in_use();
    readers.emplace_back([&, i, client = &c] { replies[i] = client->read_all(); });
  }
  // The youngest sends a piece first: it waits, holding its front-load, and a
  // small transfer (that would fit in that room) waits behind it.
  ASSERT_TRUE(clients.back()->send(std::string(kPiece, 'a')));
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1; }));
  const std::string transfer = R"({"amount":5,"from":"alice","to":"bob"})";
  std::string transfer_reply;
  std::thread small([&] {
    RawClient c(server.port(), 30000ms);
    c.send("POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(transfer.size()) + "\r\n\r\n" + transfer);
    transfer_reply = c.read_all();
  });
  EXPECT_TRUE(wait_until([&] { return budget.waiting() == 2; }));
  // Then the older ones send the rest of theirs, a piece at a time.
  for (std::size_t sent = 0; sent < kTail; sent += kPiece) {
    for (std::size_t i = 0; i + 1 < kBodies; ++i) clients[i]->send(std::string(kPiece, 'a'));
    std::this_thread::sleep_for(10ms);
  }
  for (auto& t : readers) t.join();
  small.join();

  const auto read_whole = [&](const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || at == std::string::npos) return false;
    const auto v = json::parse(std::string_view(reply).substr(at + 4));
    return v && v->get_string("body") && v->get_string("body")->size() == kFrontLoad + kTail;
  };
  EXPECT_TRUE(read_whole(replies.front())) << "the oldest: " << replies.front().substr(0, 60);
  EXPECT_EQ(replies.back(), std::string(kBodyBudgetBusyReply)) << "the youngest";
  for (std::size_t i = 1; i + 1 < kBodies; ++i) {
    EXPECT_TRUE(read_whole(replies[i]) || replies[i] == kBodyBudgetBusyReply)
        << "body " << i << ": " << replies[i].substr(0, 60);
  }
  EXPECT_EQ(*echoed(transfer_reply).get_string("body"), transfer);
  EXPECT_TRUE(wait_until([&] { return budget.in_use() == 0 && budget.waiting() == 0; }))
      << budget.in_use() << " bytes held, " << budget.waiting() << " waiting";
}

TEST_F(ConnectionTest, SlowBodiesDoNotHoldBackOtherBodies) {
  // Long enough that slow bodies are still open when the transfer comes.
  ctx->limits.read_timeout = 5000ms;
  ctx->routes.set(RouteId::LedgerTransfer,
                  [](const ParsedRequest& r, RequestContext&) -> boost::asio::awaitable<Response> {
                    json::Value v = json::Value::object();
                    v["body"] = r.body;
                    co_return json_response(200, v);
                  });
  // Sixteen bodies of 16 MiB announced (the whole budget, were it charged by
  // the announced length), one byte of each sent.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 16; ++i) {
    auto& c = *slow.emplace_back(std::make_unique<RawClient>(server.port()));
    c.send("POST /api/status HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 16777216\r\n\r\n");
    ASSERT_EQ(c.read_exactly(kContinueReply.size()), kContinueReply);
    c.send("[");
  }
  for (int i = 0; i < 2000 && ctx->body_budget->in_use() < 16; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(ctx->body_budget->in_use(), 16u);
  EXPECT_LT(ctx->body_budget->in_use(), 16u * 4096) << "slow bodies hold room for bytes not sent";

  const std::string transfer = R"({"amount":5,"from":"alice","to":"bob"})";
  auto v = echoed(exchange("POST /api/ledger/transfer HTTP/1.1\r\nContent-Length: " +
                           std::to_string(transfer.size()) + "\r\n\r\n" + transfer));
  EXPECT_EQ(*v.get_string("body"), transfer);
  slow.clear();
}

// A request's body is the bytes its Content-Length names: what follows them (a
// pipelined request, stray bytes) is not part of it, whether it comes in the
// same packet or later.
TEST_F(ConnectionTest, BytesAfterTheAnnouncedBodyAreNotPartOfIt) {
  struct Case {
    const char* name;
    std::string body;
    std::string extra;
  };
  const Case cases[] = {
      {"a transfer, then a pipelined request", R"({"amount":5,"from":"alice","to":"bob"})", "GET / H"},
      {"a body longer than one read, then stray bytes", "\"" + std::string(3 * kReadChunk, 'q') + "\"", "xyz\r\n"},
      {"an empty body announced as such", "", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    const std::string request =
        "POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? ", in two packets" : ", in one packet"));
      RawClient client(server.port());
      if (split) {
        ASSERT_TRUE(client.send(request));
        std::this_thread::sleep_for(20ms);
        client.send(c.extra);  // may fail once the server has answered and closed
      } else {
        ASSERT_TRUE(client.send(request + c.extra));
      }
      EXPECT_EQ(*echoed(client.read_all()).get_string("body"), c.body);
    }
  }
}

// Bodies that announce 16 MiB and send a little hold heap for what they sent
// (and at most a growth step more), not for what they announced: the node's
// heap keeps freed pages resident, so memory handed out ahead of the bytes is
// memory held.
TEST_F(ConnectionTest, SlowBodiesHoldMemoryForWhatTheySent) {
  if (testing::kSanitizerHeap) GTEST_SKIP() << "the sanitizer's heap is not counted";
  ctx->limits.read_timeout = 10000ms;  // the bodies stay open while the heap is measured
  constexpr std::size_t kBodies = 8;
  constexpr std::size_t kSent = 4096;
  const std::size_t before = testing::heap_in_use();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (std::size_t i = 0; i < kBodies; ++i) {
    auto& c = *slow.emplace_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(c.send("POST /api/status HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n"));
    ASSERT_TRUE(c.send(std::string(kSent, ' ')));
  }
  for (int i = 0; i < 5000 && ctx->body_budget->in_use() < kBodies * kSent; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ctx->body_budget->in_use(), kBodies * kSent);
  std::this_thread::sleep_for(50ms);  // room is taken just before the bytes are kept
  const std::size_t after = testing::heap_in_use();
  // The connections' own state (a read buffer each, the coroutine frames)
  // comes on top: well under a MiB for all of them.
  EXPECT_LT(after, before + kBodies * (kSent + kBodyGrowthStep) + (std::size_t{1} << 20))
      << (after - before) / 1024 << " KiB held";
  slow.clear();
}

// Bodies sent whole, at once or in pieces that take their room a piece at a
// time past several growth steps, arrive whole.
TEST_F(ConnectionTest, BodiesArriveWholeAtAnyPace) {
  ctx->limits.read_timeout = 5000ms;  // above any gap between pieces on a loaded machine
  std::string body = "\"";
  for (std::size_t i = 0; body.size() < 5 * kBodyGrowthStep; ++i) body += std::to_string(i) + ' ';
  body += '"';
  const std::string request =
      "POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const std::size_t piece : {request.size(), kReadChunk, std::size_t{1000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    RawClient c(server.port());
    for (std::size_t at = 0; at < request.size(); at += piece) {
      ASSERT_TRUE(c.send(std::string_view(request).substr(at, piece)));
      if (piece < request.size()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(*echoed(c.read_all()).get_string("body"), body);
  }
}

TEST_F(ConnectionTest, BodiesShareOneBudget) {
  ctx->limits.read_timeout = 300ms;
  ctx->body_budget = std::make_shared<AsyncBudget>(100);
  const auto post = [](std::size_t n) {
    return "POST /api/status HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'z');
  };
  {
    SCOPED_TRACE("a body that fits is read");
    EXPECT_EQ(echoed(exchange(post(100))).get_string("body")->size(), 100u);
    EXPECT_EQ(ctx->body_budget->in_use(), 0u);
  }
  {
    SCOPED_TRACE("a body larger than the whole budget is refused at once");
    EXPECT_EQ(exchange(post(101)), std::string(kBodyBudgetBusyReply));
  }
  auto held = ctx->body_budget->try_acquire(60);
  ASSERT_TRUE(held);
  {
    SCOPED_TRACE("a body that would pass the budget waits a read limit, then is refused");
    EXPECT_EQ(exchange(post(50)), std::string(kBodyBudgetBusyReply));
  }
  {
    SCOPED_TRACE("the waiting body is read once room frees up");
    RawClient c(server.port());
    c.send(post(50));
    std::this_thread::sleep_for(100ms);
    held->reset();
    EXPECT_EQ(echoed(c.read_all()).get_string("body")->size(), 50u);
  }
  {
    SCOPED_TRACE("a body that fits beside the held room goes at once");
    auto again = ctx->body_budget->try_acquire(60);
    EXPECT_EQ(echoed(exchange(post(40))).get_string("body")->size(), 40u);
  }
  EXPECT_EQ(ctx->body_budget->in_use(), 0u);
}

// A reply being sent holds neither its request's room nor a handler slot:
// a reader that takes its reply slowly (here: not at all) keeps neither from
// the requests after it.
TEST_F(ConnectionTest, AReplyBeingSentHoldsNoRequestRoomAndNoSlot) {
  ctx->limits.read_timeout = 30000ms;  // the stalled reply stays unsent that long
  auto slots = std::make_shared<AsyncBudget>(1);
  testing::LoopbackListener one_slot{runner.io(),
                                     [this, slots](boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint p) {
                                       return serve_connection(std::move(s), p, "/nonexistent-web-root", ctx, slots);
                                     }};
  const std::string big(std::size_t{16} << 20, 'r');  // more than the sockets buffer
  ctx->routes.set(RouteId::LedgerTransfer,
                  [&big](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                    co_return bytes_response("text/plain", big);
                  });
  const std::string body = R"({"pad":")" + std::string(std::size_t{1} << 20, ' ') + R"("})";
  RawClient stalled(one_slot.port(), 30000ms);
  ASSERT_TRUE(stalled.send("POST /api/ledger/transfer HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
  ASSERT_TRUE(stalled.read_exactly(12).starts_with("HTTP/1.1 200"));  // its reply is being sent
  for (int i = 0; i < 2000 && (ctx->body_budget->in_use() > 0 || ctx->parse_budget->in_use() > 0); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ctx->body_budget->in_use(), 0u);
  EXPECT_EQ(ctx->parse_budget->in_use(), 0u);
  EXPECT_EQ(slots->in_use(), 0u);
  // The one slot is free for the next request while the reply is unsent.
  EXPECT_TRUE(testing::raw_exchange(one_slot.port(), "GET /api/status HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));
}

TEST_F(ConnectionTest, ParsingTakesRoomInItsOwnBudget) {
  ctx->limits.read_timeout = 300ms;
  ctx->parse_budget = std::make_shared<AsyncBudget>(4096);
  // The room held for parsing while the handler runs.
  ctx->routes.set(RouteId::LedgerTransfer,
                  [this](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                    json::Value v = json::Value::object();
                    v["held"] = ctx->parse_budget->in_use();
                    co_return json_response(200, v);
                  });
  const auto post = [](std::string_view body) {
    return "POST /api/ledger/transfer HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  const auto held = [&](std::string_view body) {
    return echoed(exchange(post(body))).get_number("held").value_or(-1);
  };
  const std::string transfer = R"({"amount":5,"from":"alice","to":"bob"})";
  std::string ints = "[1";
  while (ints.size() < 3000) ints += ",1";
  ints += "]";
  ASSERT_GT(json::parsed_size_bound(ints), 4096u);
  {
    SCOPED_TRACE("a body's parse bound is held while its handler runs, and given back");
    EXPECT_EQ(held(transfer), static_cast<double>(json::parsed_size_bound(transfer)));
    EXPECT_EQ(held(""), 0);
    EXPECT_EQ(ctx->parse_budget->in_use(), 0u);
  }
  {
    SCOPED_TRACE("a body whose parse could take more than the whole budget is refused at once");
    EXPECT_EQ(exchange(post(ints)), std::string(kParsedBodyTooLargeReply));
    EXPECT_EQ(ctx->body_budget->in_use(), 0u);
  }
  auto taken = ctx->parse_budget->try_acquire(4096 - json::parsed_size_bound(transfer) + 1);
  ASSERT_TRUE(taken);
  {
    SCOPED_TRACE("a body that would pass the budget waits a read limit, then is refused");
    EXPECT_EQ(exchange(post(transfer)), std::string(kBodyBudgetBusyReply));
  }
  {
    SCOPED_TRACE("the waiting body is handled once room frees up");
    RawClient c(server.port());
    c.send(post(transfer));
    std::this_thread::sleep_for(100ms);
    taken->reset();
    EXPECT_EQ(echoed(c.read_all()).get_number("held"), static_cast<double>(json::parsed_size_bound(transfer)));
  }
  EXPECT_EQ(ctx->parse_budget->in_use(), 0u);
}

}  // namespace
}  // namespace tolvex::server
