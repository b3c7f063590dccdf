// Access classes and the route table's order, with injected peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.hpp"
#include "server/access.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"
#include "server/routes.hpp"
#include "support/http_reply.hpp"
#include "support/net_support.hpp"
#include "support/streamed_reply.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::server {
namespace {

using namespace std::chrono_literals;

ParsedRequest make_request(std::string method, std::string path, std::string peer, std::string headers = "") {
  ParsedRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  // The target is the bare path, so no case here carries a query string.
  r.target = r.path;
  r.head = r.method + " " + r.path + " HTTP/1.1\r\nHost: node" + (headers.empty() ? "" : "\r\n" + headers);
  r.peer = PeerAddress{std::move(peer), 50000};
  return r;
}

using tolvex::testing::Reply;

TEST(Access, LoopbackPeers) {
  struct Case {
    const char* ip;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},         {"127.1.2.3", true}, {"::1", true},          {"10.0.0.5", false},
               {"::ffff:127.0.0.1", false}, {"0.0.0.0", false},  {"2001:db8::1", false}, {"not an ip", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_peer(PeerAddress{c.ip, 1}), c.loopback) << c.ip;
}

// Each case is either an empty optional for allowed or the exact refusal message. The peer is
// checked before any header, so a remote peer with a local Origin still gets kNotLoopbackMessage.
// Sec-Fetch-Site is matched without regard to case in both name and value.
TEST(Access, LoopbackAdminChecks) {
  // An empty optional means the request is allowed.
  const auto kOk = std::optional<std::string_view>{};
  struct Case {
    const char* peer;
    const char* headers;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"10.0.0.5", "", kNotLoopbackMessage},
      {"10.0.0.5", "Origin: http://localhost:4040", kNotLoopbackMessage},
      {"::ffff:127.0.0.1", "", kNotLoopbackMessage},
      {"127.0.0.1", "", kOk},
      {"::1", "", kOk},
      {"127.0.0.1", "Sec-Fetch-Site: cross-site", kCrossSiteMessage},
      {"127.0.0.1", "SEC-FETCH-SITE: Cross-Site", kCrossSiteMessage},
      {"127.0.0.1", "Sec-Fetch-Site: same-origin", kOk},
      {"127.0.0.1", "Origin: http://localhost:4040", kOk},
      {"127.0.0.1", "Origin: http://127.0.0.1:4040", kOk},
      {"127.0.0.1", "Origin: http://[::1]:4040", kOk},
      {"127.0.0.1", "Origin: http://app.localhost", kOk},
      {"127.0.0.1", "Origin: null", kOk},
      {"127.0.0.1", "Origin:", kOk},
      {"127.0.0.1", "Origin: http://evil.example", kCrossOriginMessage},
      // A host that merely contains a local name is not local.
      {"127.0.0.1", "Origin: http://localhost.evil.example", kCrossOriginMessage},
      {"127.0.0.1", "Origin: http://evil.example/127.0.0.1", kCrossOriginMessage},
      {"127.0.0.1", "Origin: http://127.0.0.1.evil.example", kCrossOriginMessage},
      {"127.0.0.1", "Origin: localhost", kCrossOriginMessage},
      // The first Origin line decides.
      {"127.0.0.1", "Origin: http://localhost\r\nOrigin: http://evil.example", kOk},
  };
  // Every case is sent as a POST to /api/stop, so only peer and headers vary.
  for (const auto& c : cases) {
    auto r = make_request("POST", "/api/stop", c.peer, c.headers);
    EXPECT_EQ(loopback_admin_refusal(r), c.refusal) << c.peer << " / " << c.headers;
  }
}

// Forwarding headers are believed only from a loopback peer. X-Real-IP wins over X-Forwarded-For,
// only the first X-Forwarded-For entry counts, brackets and ports are stripped, and a blank header
// falls back to the peer's own address.
TEST(Access, ForwardedClientAddress) {
  struct Case {
    const char* peer;
    const char* headers;
    const char* ip;
  } cases[] = {
      {"127.0.0.1", "X-Real-IP: 10.1.2.3\r\nX-Forwarded-For: 1.1.1.1", "10.1.2.3"},
      {"127.0.0.1", "x-forwarded-for: 203.0.113.9, 10.0.0.1", "203.0.113.9"},
      {"127.0.0.1", "X-Forwarded-For: 2001:db8::1", "2001:db8::1"},
      {"127.0.0.1", "X-Forwarded-For: [2001:db8::1]:8443, 10.0.0.1", "2001:db8::1"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.7:5000", "198.51.100.7"},
      {"127.0.0.1", "X-Forwarded-For:  ", "127.0.0.1"},
      {"::1", "X-Real-IP: 192.0.2.4", "192.0.2.4"},
      // Forwarding headers from a remote peer are not believed.
      {"10.0.0.5", "X-Forwarded-For: 1.2.3.4", "10.0.0.5"},
      {"2001:db8::7", "X-Real-IP: 1.2.3.4", "2001:db8::7"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_ip(make_request("GET", "/", c.peer, c.headers)), c.ip) << c.headers;
  // forwarded_client_ip takes the raw head and gives nullopt when no forwarding header is present.
  EXPECT_EQ(forwarded_client_ip("GET / HTTP/1.1\r\nHost: x"), std::nullopt);
}

// "tolvex_manager" and "1orbwarden" pass without the lookup giving them a role; the second even
// passes with a null lookup. Founder and Manager pass, Contributor and unknown ids fail. The
// fixed-id match is case-sensitive, since "TOLVEX_MANAGER" fails.
TEST(Access, RoleGate) {
  auto roles = [](std::string_view id) -> std::optional<std::string> {
    if (id == "founder") return "Founder";
    if (id == "mgr") return "Manager";
    if (id == "worker") return "Contributor";
    // Mapping the empty id to Founder shows the gate passes "" to the lookup rather than rejecting
    // it first.
    if (id == "") return "Founder";  // an empty id is looked up like any other
    return std::nullopt;
  };
  EXPECT_TRUE(role_gate_allows("tolvex_manager", roles));
  EXPECT_TRUE(role_gate_allows("1orbwarden", nullptr));
  EXPECT_TRUE(role_gate_allows("founder", roles));
  EXPECT_TRUE(role_gate_allows("mgr", roles));
  EXPECT_TRUE(role_gate_allows("", roles));
  EXPECT_FALSE(role_gate_allows("worker", roles));
  EXPECT_FALSE(role_gate_allows("missing", roles));
  EXPECT_FALSE(role_gate_allows("TOLVEX_MANAGER", roles));
}

// The seed asks its peer table about non-loopback callers only; an ordinary
// node refuses every non-loopback caller without asking.
TEST(Access, SettlementGate) {
  // Records each address the check is called with, so the test can show when the peer table is
  // consulted.
  std::vector<std::string> asked;
  const RecentPeerCheck peer_at_10_0_0_1 = [&](std::string_view ip) {
    asked.emplace_back(ip);
    return ip == "10.0.0.1";
  };
  struct Case {
    bool is_seed;
    const char* ip;
    std::optional<std::string_view> refusal;
    bool asks;
  } cases[] = {
      {true, "127.0.0.1", std::nullopt, false},
      {true, "::1", std::nullopt, false},
      {true, "10.0.0.1", std::nullopt, true},
      {true, "10.0.0.12", kSeedSettlementDenied, true},
      {false, "::1", std::nullopt, false},
      {false, "10.0.0.1", kNodeSettlementDenied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    asked.clear();
    EXPECT_EQ(settlement_refusal(c.is_seed, {c.ip, 1}, peer_at_10_0_0_1), c.refusal);
    // A case expects either exactly one query with the caller's address or none at all.
    EXPECT_EQ(asked, c.asks ? std::vector<std::string>{c.ip} : std::vector<std::string>{});
  }
  // Without a check function, a seed refuses even the address the check would have accepted.
  EXPECT_EQ(settlement_refusal(true, {"10.0.0.1", 1}, nullptr), kSeedSettlementDenied);
}

// Status matches any method, lowercase included. Paths are matched exactly and case-sensitively,
// so a trailing slash or uppercase fails. Images is a prefix route needing the trailing slash and
// GET. On the cpu-threads path, POST gives the setter and every other method listed gives the
// getter.
TEST(Routes, MatchesMethodsExactly) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<RouteId> id;
  } cases[] = {
      {"GET", "/api/status", RouteId::Status},
      {"DELETE", "/api/status", RouteId::Status},
      {"get", "/api/status", RouteId::Status},
      {"HEAD", "/api/status", RouteId::Status},
      {"GET", "/api/status/", std::nullopt},
      {"GET", "/API/STATUS", std::nullopt},
      {"GET", "/api/ledger/transfer", std::nullopt},
      {"PUT", "/api/network/heartbeat", std::nullopt},
      {"POST", "/api/p2p/jobs/poll", std::nullopt},
      {"GET", "/api/p2p/jobs/poll", RouteId::JobsPoll},
      {"GET", "/api/images/", RouteId::Images},
      {"GET", "/api/images/tolvex-0123.png", RouteId::Images},
      {"GET", "/api/images", std::nullopt},
      {"POST", "/api/images/x.png", std::nullopt},
      {"POST", "/api/settings/cpu-threads", RouteId::CpuThreadsSet},
      {"GET", "/api/settings/cpu-threads", RouteId::CpuThreadsGet},
      {"PATCH", "/api/settings/cpu-threads", RouteId::CpuThreadsGet},
      {"GET", "/api/feedback", RouteId::FeedbackList},
      {"POST", "/api/feedback", RouteId::FeedbackSubmit},
      {"PUT", "/api/feedback", std::nullopt},
      {"GET", "/api/stop", std::nullopt},
      {"POST", "/api/auth/otp/verify", RouteId::OtpVerify},
      {"GET", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_route(c.method, c.path), c.id) << c.method << " " << c.path;

  // Casts each index below kRouteCount to a RouteId and counts those classed RelayedToSeed.
  int relayed = 0;
  for (std::size_t i = 0; i < kRouteCount; ++i)
    relayed += access_class(static_cast<RouteId>(i)) == ApiAccessClass::RelayedToSeed;
  EXPECT_EQ(relayed, 24);  // the ledger-changing POSTs, the one-time code routes among them
  EXPECT_EQ(access_class(RouteId::FeedbackSubmit), ApiAccessClass::RelayedToSeed);
  EXPECT_EQ(access_class(RouteId::FeedbackList), ApiAccessClass::Open);
  EXPECT_EQ(access_class(RouteId::AuthLogin), ApiAccessClass::Open);
  EXPECT_EQ(access_class(RouteId::OtpVerify), ApiAccessClass::RelayedToSeed);
  EXPECT_EQ(access_class(RouteId::LedgerSync), ApiAccessClass::Open);
}

// The route table's order of evaluation, through dispatch_request.
class DispatchTest : public ::testing::Test {
 protected:
  // index.html in the temp root is the dashboard body expected for unmatched paths. The seed
  // client points at a closed loopback port with 500 ms timeouts, so any relay attempt fails
  // quickly instead of reaching a real seed.
  void SetUp() override {
    std::ofstream(root / "index.html") << "<html>dashboard</html>";
    ctx->seed.client.host = "127.0.0.1";
    ctx->seed.client.ports = {testing::closed_port()};
    ctx->seed.client.limits = seed::SeedLimits::with_timeouts(500ms, 500ms);
  }

  // Registers a handler answering 200 {"route": name}.
  void handle(RouteId id, std::string name) {
    // The handler ignores the request, so the body alone shows which route was reached.
    ctx->routes.set(id, [name](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
      json::Value v = json::Value::object();
      v["route"] = name;
      co_return json_response(200, v);
    });
  }
  // Runs dispatch_request to completion on the runner, then parses the streamed bytes into a
  // status and body text.
  Reply dispatch(ParsedRequest r) {
    RequestContext rc{ctx, root};
    return Reply::parse(tolvex::testing::streamed_reply_bytes(runner.run(dispatch_request(r, rc))));
  }

  testing::IoRunner runner;
  std::shared_ptr<ServerContext> ctx = std::make_shared<ServerContext>();
  testing::TempDir scratch;
  // Reads scratch's path during initialization; this works because scratch is declared, and so
  // constructed, before root.
  std::filesystem::path root = scratch.path;
};

// Handlers are registered for six routes only, so a matched route without one, such as the
// /api/drain case, shows the unhandled fallback.
TEST_F(DispatchTest, OrderOfEvaluation) {
  for (auto [id, name] : {std::pair{RouteId::Stop, "stop"},
                          {RouteId::CpuThreadsSet, "cpu-set"},
                          {RouteId::CpuThreadsGet, "cpu-get"},
                          {RouteId::SmtpSettingsGet, "smtp-get"},
                          {RouteId::LedgerSync, "sync"},
                          {RouteId::Status, "status"}})
    handle(id, name);
  const std::string kDashboard = "<html>dashboard</html>";
  // Builds the exact error body text, with "error" before "success", since bodies are compared as
  // whole strings.
  auto error_of = [](std::string_view m) { return R"({"error":")" + std::string(m) + R"(","success":false})"; };
  struct Case {
    const char* method;
    const char* path;
    const char* peer;
    const char* headers;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/stop", "127.0.0.1", "Sec-Fetch-Site: same-origin", 200, R"({"route":"stop"})"},
      {"POST", "/api/stop", "10.0.0.5", "", 403, error_of(kNotLoopbackMessage)},
      {"POST", "/api/stop", "127.0.0.1", "Sec-Fetch-Site: cross-site", 403, error_of(kCrossSiteMessage)},
      // Checks first, then the method: a GET passes the checks and gets the dashboard.
      {"GET", "/api/stop", "127.0.0.1", "", 200, kDashboard},
      {"GET", "/api/stop", "10.0.0.5", "", 403, error_of(kNotLoopbackMessage)},
      // A route without a handler yet answers like an unknown path.
      {"POST", "/api/drain", "127.0.0.1", "", 200, kDashboard},
      {"POST", "/api/drain", "10.0.0.5", "", 403, error_of(kNotLoopbackMessage)},
      // Settings writers are administration; their readers stay open.
      {"POST", "/api/settings/cpu-threads", "10.0.0.5", "", 403, error_of(kNotLoopbackMessage)},
      {"POST", "/api/settings/cpu-threads", "127.0.0.1", "Origin: http://evil.example", 403,
       error_of(kCrossOriginMessage)},
      {"POST", "/api/settings/cpu-threads", "127.0.0.1", "", 200, R"({"route":"cpu-set"})"},
      {"GET", "/api/settings/cpu-threads", "10.0.0.5", "", 200, R"({"route":"cpu-get"})"},
      {"GET", "/api/settings/smtp", "10.0.0.5", "", 403, error_of(kNotLoopbackMessage)},
      {"PUT", "/api/settings/smtp", "10.0.0.5", "", 200, kDashboard},
      // Node-local routes are never relayed.
      {"POST", "/api/ledger/sync", "10.0.0.5", "", 200, R"({"route":"sync"})"},
      {"HEAD", "/api/status", "10.0.0.5", "", 200, R"({"route":"status"})"},
      {"GET", "/api/ledger/transfer", "10.0.0.5", "", 200, kDashboard},
      {"GET", "/dashboard/settings", "10.0.0.5", "", 200, kDashboard},
  };
  // Each case is checked on both status and full body text, with every input named in the failure
  // message.
  for (const auto& c : cases) {
    auto reply = dispatch(make_request(c.method, c.path, c.peer, c.headers));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.peer << " " << c.headers;
    EXPECT_EQ(reply.text, c.body) << c.method << " " << c.path << " " << c.peer << " " << c.headers;
  }
}

}  // namespace
}  // namespace tolvex::server
