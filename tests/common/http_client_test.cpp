// The outgoing HTTP/1.1 client against fake peers on loopback.
#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "support/net_support.hpp"

namespace tolvex::common {
namespace {

using namespace std::chrono_literals;

// A request without a body carries only Host and Connection: close; with a body it adds
// Content-Type and a Content-Length counted in bytes, not characters: {"é":1} is seven characters
// but eight bytes, because é takes two bytes in UTF-8.
TEST(HttpClient, RequestBytes) {
  EXPECT_EQ(build_http_request("GET", "seed.example", "/api/ledger/sync", std::nullopt),
            "GET /api/ledger/sync HTTP/1.1\r\nHost: seed.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(build_http_request("POST", "h", "/p", std::string_view("{\"é\":1}")),
            "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\n{\"é\":1}");
}

TEST(HttpClient, StatusCodeAndSplit) {
  struct Case {
    const char* text;
    // Blanks and one plus sign may come before the code, as "   +201" gives 201. A missing code,
    // letters, a value past the 16-bit range such as 70000, a doubled sign, or text that does not
    // open with the status line all give nullopt.
    std::optional<std::uint16_t> code;
  } cases[] = {{"HTTP/1.1 404 Not Found\r\nX: y", 404}, {"HTTP/1.1   +201\r\n", 201},
               {"HTTP/1.1\r\n", std::nullopt},          {"", std::nullopt},
               {"HTTP/1.1 abc", std::nullopt},          {"HTTP/1.1 70000 x", std::nullopt},
               {"HTTP/1.1 ++1", std::nullopt},          {"\r\nHTTP/1.1 200", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_status_code(c.text), c.code) << c.text;

  // A head with no blank line after it gives no split at all.
  EXPECT_FALSE(split_http_reply("HTTP/1.1 200 OK\r\nA: b\r\n"));
  auto r = split_http_reply("HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xFF\"}\r\n\r\nmore");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head, "HTTP/1.1 200 OK");
  // Only the first blank line splits the reply, so later ones stay in the body. The body is
  // decoded lossily: the invalid byte \xFF becomes U+FFFD, written as EF BF BD.
  EXPECT_EQ(r->body, "{\"a\":\"\xEF\xBF\xBD\"}\r\n\r\nmore");

  // Splitting the raw bytes before decoding gives what decoding the whole
  // reply first gives, invalid bytes next to the blank line included; the
  // body alone is the same text, a view into the reply when nothing needed
  // decoding.
  const std::string raws[] = {
      "HTTP/1.1 200 OK\r\n\r\n{}",
      "HTTP/1.1 200 OK\r\nX: \xE2\r\n\r\n{\"a\":1}",
      "HTTP/1.1 200 OK\r\n\r\n\xF0\x9F\r\n\r\n",
      "HTTP/1.1 200 OK\xC3\r\n\r\n\xC3\xA9\xFF",
      "\r\n\r\n",
      "\xE2\x82\r\n\r\n\xE2\x82",
  };
  // The expected split comes from decoding the whole reply first and then finding its first blank
  // line.
  for (const auto& raw : raws) {
    const std::string whole = utf8_lossy(raw);
    const auto end = whole.find("\r\n\r\n");
    auto split = split_http_reply(raw);
    ASSERT_TRUE(split) << raw;
    EXPECT_EQ(split->head, whole.substr(0, end)) << raw;
    EXPECT_EQ(split->body, whole.substr(end + 4)) << raw;
    std::string scratch;
    auto body = http_reply_body(raw, scratch);
    ASSERT_TRUE(body) << raw;
    EXPECT_EQ(*body, split->body) << raw;
    // The upper bound is inclusive so that an empty body, such as the one in "\r\n\r\n", can point
    // at the very end of the reply and still count as inside it.
    const bool points_into_raw = body->data() >= raw.data() && body->data() <= raw.data() + raw.size();
    EXPECT_EQ(points_into_raw, is_valid_utf8(raw.substr(raw.find("\r\n\r\n") + 4))) << raw;
  }
  std::string scratch;
  EXPECT_FALSE(http_reply_body("HTTP/1.1 200 OK\r\n", scratch));
}

// exchange sends one fixed minimal request and runs the operation on the runner until it finishes.
class HttpExchangeTest : public ::testing::Test {
 protected:
  std::expected<std::string, HttpClientError> exchange(std::string host, std::uint16_t port,
                                                       HttpExchangeOptions options = {}) {
    return runner.run(http_exchange(std::move(host), port, "GET / HTTP/1.1\r\n\r\n", options));
  }
  testing::IoRunner runner;
};

TEST_F(HttpExchangeTest, ReadsTheWholeReply) {
  const std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(300000, 'x');
  testing::FakeHttpPeer peer(runner.io(), [&](std::size_t, const std::string&) { return big; });
  HttpExchangeOptions o;
  // The 1024-byte starting buffer is far below the 300000-byte reply, so the whole reply only
  // arrives if the buffer grows many times.
  o.initial_capacity = 1024;
  auto reply = exchange("127.0.0.1", peer.port(), o);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, big);
  EXPECT_EQ(peer.requests().at(0), "GET / HTTP/1.1\r\n\r\n");
  // A low-water mark above what is left at the end: the close still wakes the reader.
  o.read_low_water = 262144;
  o.reply_timeout = std::chrono::seconds(30);
  reply = exchange("127.0.0.1", peer.port(), o);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, big);
  // A name is resolved.
  EXPECT_TRUE(exchange("localhost", peer.port()));
}

TEST_F(HttpExchangeTest, Failures) {
  testing::FakeHttpPeer big(runner.io(), [](std::size_t, const std::string&) { return std::string(5000, 'y'); });
  testing::FakeHttpPeer silent(runner.io(), [](std::size_t, const std::string&) { return std::string(); });
  HttpExchangeOptions o;
  o.connect_timeout = 500ms;
  o.reply_timeout = 200ms;
  // The peer sends exactly 5000 bytes. A cap one below that gives TooLarge, and a cap equal to it
  // is accepted, so the cap is inclusive.
  o.reply_cap = 4999;
  EXPECT_EQ(exchange("127.0.0.1", big.port(), o).error(), HttpClientError::TooLarge);
  o.reply_cap = 5000;
  EXPECT_EQ(exchange("127.0.0.1", big.port(), o)->size(), 5000u);
  // A peer that sends nothing runs into the 200 ms reply timeout.
  EXPECT_EQ(exchange("127.0.0.1", silent.port(), o).error(), HttpClientError::Timeout);
  // Dropped without a byte: a reset is told from a close.
  testing::FakeHttpPeer resets(runner.io(), [](std::size_t, const std::string&) { return testing::FakeHttpPeer::kReset; });
  testing::FakeHttpPeer closes(runner.io(), [](std::size_t, const std::string&) { return testing::FakeHttpPeer::kClose; });
  EXPECT_EQ(exchange("127.0.0.1", resets.port(), o).error(), HttpClientError::Reset);
  // A close before any byte is not an error: it gives an empty reply.
  EXPECT_EQ(exchange("127.0.0.1", closes.port(), o), std::string());
  EXPECT_EQ(exchange("127.0.0.1", testing::closed_port(), o).error(), HttpClientError::Connect);
  // The reserved .invalid name never resolves, so a failed lookup is reported as Connect, like a
  // refused port.
  EXPECT_EQ(exchange("no-such-host.invalid", 80, o).error(), HttpClientError::Connect);
}

}  // namespace
}  // namespace tolvex::common
