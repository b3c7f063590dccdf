// The exact bytes a node sends for each kind of reply, read off a real
// loopback connection: JSON answers and errors, the server's own 413 and 503,
// the preflight, file ranges and downloads, pictures with their policy header
// and dashboard files. Head field order, the CORS fields, Content-Length and
// "Connection: close" are what browsers and other nodes rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/engine_state.hpp"
#include "engine/image_path.hpp"
#include "server/connection.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using namespace std::chrono_literals;

// The head fields of every JSON reply from an API route, in the order the bytes must show them.
// The constant stops at "Content-Length: " so that api_reply can append the body's length.
constexpr std::string_view kApiHead =
    "Content-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, "
    "Authorization\r\nContent-Length: ";

// Builds the full reply bytes for a JSON answer. For example, api_reply("404 Not Found", "{}")
// ends in "Content-Length: 2\r\nConnection: close\r\n\r\n{}". The length is body.size(), a count
// of bytes.
std::string api_reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(kApiHead) + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Serves this ApiNode's ctx through serve_connection behind a loopback listener, so each reply is
// read off a real socket rather than taken from a handler.
class ReplyBytes : public ::testing::Test, public tolvex::testing::ApiNode {
 protected:
  ReplyBytes() {
    // Shortened so that a connection that stops sending gives up within 300 ms. An example is the
    // 413 case, which declares a 99999999-byte body and sends none of it.
    ctx->limits.read_timeout = 300ms;
    ctx->limits.drain_timeout = 300ms;
  }
  // Sends the raw request bytes to the listener's port and returns everything that comes back.
  std::string exchange(std::string_view request) { return tolvex::testing::raw_exchange(listener.port(), request); }

  // io must stay declared before listener: members are built in declaration order, and listener's
  // initializer uses io.io().
  tolvex::testing::IoRunner io;
  tolvex::testing::LoopbackListener listener{io.io(),
                                             [this](boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint p) {
                                               // Each accepted socket goes to serve_connection
                                               // together with its peer endpoint, the dashboard
                                               // directory and the shared ctx.
                                               return server::serve_connection(std::move(s), p, web_dir(), ctx);
                                             }};
};

TEST_F(ReplyBytes, EveryKindOfReplyIsSentAsBefore) {
  // A model file whose byte i is 'a' + i % 26.
  std::string model(100, '\0');
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i % 26);
  // The files are put where the engine and server look for them: the model at llm_model_path, the
  // pictures under generated_images_dir, and app.js in web_dir.
  const auto model_path = engine::llm_model_path(*state->engine);
  tolvex::testing::put(model_path.parent_path(), model_path.filename().string(), model);
  const auto images = engine::generated_images_dir(*state->engine);
  // The length 10 is passed explicitly because the PNG bytes contain a NUL. A string built from
  // the literal alone would stop at the \0 and lose its last two bytes.
  tolvex::testing::put(images, "tolvex-0123456789abcdef.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10));
  // These 41 characters are the "Content-Length: 41" expected in the svg case.
  tolvex::testing::put(images, "vec-0123456789abcdef.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  tolvex::testing::put(web_dir(), "app.js", "console.log(1);\n");

  // The fields that follow Content-Length in both picture replies: the CORS origin, one hour of
  // caching, the content policy, then close.
  const std::string image_tail =
      "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: public, max-age=3600\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; sandbox\r\nConnection: close\r\n\r\n";
  // Each case pairs raw request bytes with the exact reply bytes. For "chunk range", index 2 times
  // size 30 gives offset 60, so the body is model.substr(60, 30), which starts at 'a' + 60 % 26 =
  // 'i'. For index 4 the offset is 120, which is at least the file's 100 bytes, so the reply is
  // 404.
  const struct {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"json 200", "GET /api/settings/mobile-policy HTTP/1.1\r\nHost: n\r\n\r\n",
       api_reply("200 OK", R"({"policy":{"allocated_cores":2,"form_factor":"Desktop","max_thermal_limit_c":42.0,)"
                           R"("min_battery_floor_pct":20,"monthly_cellular_cap_mb":2048,"network_policy":"WiFiOnly",)"
                           R"("power_policy":"ChargingOnly"},"success":true})")},
      {"json 400", "POST /api/settings/mobile-policy HTTP/1.1\r\nHost: n\r\nContent-Length: 3\r\n\r\n{x}",
       api_reply(
           "400 Bad Request",
           R"j({"error":"Invalid mobile policy payload: key must be a string at line 1 column 2","success":false})j")},
      {"payload too large", "POST /api/settings/mobile-policy HTTP/1.1\r\nHost: n\r\nContent-Length: 99999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\nPayload exceeds 16MB ceiling"},
      {"preflight", "OPTIONS /api/ledger/transfer HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type, Authorization\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"chunk range", "GET /api/model/chunk?index=2&size=30 HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 30\r\n"
       "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" +
           model.substr(60, 30)},
      {"chunk past the end", "GET /api/model/chunk?index=4&size=30 HTTP/1.1\r\nHost: n\r\n\r\n",
       api_reply("404 Not Found", R"j({"error":"Chunk index 4 out of bounds (offset 120 >= 100)","success":false})j")},
      {"model download", "GET /api/model/download HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100\r\n"
       "Content-Disposition: attachment; filename=\"" +
           std::string(engine::kModelFileName) + "\"\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" +
           model},
      {"png", "GET /api/images/tolvex-0123456789abcdef.png HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10" + image_tail +
           std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
      {"svg", "GET /api/images/vec-0123456789abcdef.svg HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml\r\nContent-Length: 41" + image_tail +
           "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"image not found", "GET /api/images/vec-ffffffffffffffff.svg HTTP/1.1\r\nHost: n\r\n\r\n",
       api_reply("404 Not Found", R"({"error":"Generated image not found on this node","success":false})")},
      {"dashboard file", "GET /app.js HTTP/1.1\r\nHost: n\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: 16\r\n"
       "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\nconsole.log(1);\n"},
      {"traversal", "GET /a/..%2f/x HTTP/1.1\r\nHost: n\r\n\r\n",
       api_reply("403 Forbidden", R"({"error":"Forbidden: Invalid asset path","success":false})")},
  };
  for (const auto& c : cases) {
    // The whole reply is compared as one string, so a reordered or extra head field fails the case
    // as surely as a changed body.
    EXPECT_EQ(exchange(c.request), c.reply) << c.name;
  }
}

TEST_F(ReplyBytes, BusyBodyBudgetIsTheFixed503) {
  // A body budget of 1 against a declared body of 2 bytes makes the server answer with its own
  // fixed 503. Unlike api_reply output, that reply carries no CORS fields and no Content-Length,
  // and it has Retry-After before its plain-text reason.
  ctx->body_budget = std::make_shared<server::AsyncBudget>(1);
  EXPECT_EQ(exchange("POST /api/settings/mobile-policy HTTP/1.1\r\nHost: n\r\nContent-Length: 2\r\n\r\n{}"),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
            "Server busy with other uploads; retry later");
}

}  // namespace
}  // namespace tolvex::api
