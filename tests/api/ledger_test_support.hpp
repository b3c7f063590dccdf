// An in-process node (seed or ordinary) on a temporary data directory with its
// server context; requests run through the server's dispatch.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "api/api.hpp"
#include "common/environment.hpp"
#include "common/json.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "node/node_state_new.hpp"
#include "node/test_support.hpp"
#include "server/request_parser.hpp"
#include "server/routes.hpp"
#include "support/net_support.hpp"

namespace tolvex::api::testing {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  json::Value body;
  std::string raw;
};

class TestNode {
 public:
  // `seed_port` 0: no seed answers (a closed port).
  explicit TestNode(bool is_seed, std::uint16_t seed_port = 0) {
    // Network settings start from an empty environment and the seed is then pinned to loopback;
    // with `seed_port` 0 the seed list holds a port nothing listens on, so any seed call fails to
    // connect.
    node::NodeStateOptions o;
    o.network = node::network_config_from(common::environment_from({}));
    o.network.seed_host = "127.0.0.1";
    o.network.seed_ports = {seed_port ? seed_port : tolvex::testing::closed_port()};
    // Host probing gets its own temporary directory, kept apart from the data directory that holds
    // the node and dashboard paths.
    o.host_probe = node::HostProbe{host_.path, 4};
    o.dashboard_dir = data_.path / "web";
    // The node lives under `data_/node` and is bound to `idle_`, so nothing it schedules in the
    // background ever runs; a failed build is only recorded with EXPECT, not ended.
    auto built = node::node_state_new(data_.path / "node", is_seed, o, idle_.get_executor());
    EXPECT_TRUE(built) << built.error().message;
    state = *built;
    ctx = make_server_context(state);
    // Shortens the seed client's timeouts to one and three seconds so that tests whose seed never
    // answers finish quickly.
    ctx->seed.client.limits = mesh::SeedLimits::with_timeouts(1000ms, 3000ms);
  }

  // `target` may carry a query after "?".
  Reply call(std::string method, std::string target, std::string body = "", std::string peer = "10.0.0.5",
             std::string headers = "") {
    // Builds by hand the request the parser would produce: `path` is the target up to '?', and
    // only text after '?' is parsed into `query`.
    server::ParsedRequest r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = server::parse_query_string(target.substr(q + 1));
    // Extra `headers` are appended after "Host: node" with one CRLF and no terminator, so several
    // must already be CRLF-separated; e.g. "X-A: 1" gives "GET /x HTTP/1.1\r\nHost: node\r\nX-A:
    // 1".
    r.head = r.method + " " + target + " HTTP/1.1\r\nHost: node" + (headers.empty() ? "" : "\r\n" + headers);
    r.body = std::move(body);
    r.peer = server::PeerAddress{std::move(peer), 50000};
    server::RequestContext rc{ctx, data_.path / "web"};
    // The dispatch coroutine is driven to completion on `runner`, so the reply is complete when
    // `call` returns.
    auto resp = runner.run(server::dispatch_request(r, rc));
    Reply out;
    out.raw = resp.bytes;
    // The status is the three digits after "HTTP/1.1 ", which is nine characters long, so
    // "HTTP/1.1 200 OK" yields 200.
    out.status = std::stoi(resp.bytes.substr(9, 3));
    auto at = resp.bytes.find("\r\n\r\n");
    // Everything after the first blank line is the body; a body that is not JSON, such as a static
    // file, leaves `body` null while `raw` still holds the bytes.
    if (auto parsed = json::parse(resp.bytes.substr(at + 4))) out.body = *parsed;
    return out;
  }
  Reply post(std::string path, std::string body, std::string peer = "10.0.0.5", std::string headers = "") {
    return call("POST", std::move(path), std::move(body), std::move(peer), std::move(headers));
  }

  // Gives `id` an account holding `balance` saleable credits.
  void fund(const std::string& id, double balance, double welcome = 0.0) {
    // Writes straight into the ledger's state and then saves, so no transaction or audit record is
    // made; `operator[]` creates the account or overwrites these three fields of an existing one.
    state->ledger->with([&](ledger::Ledger& l) {
      auto& a = l.state_for_tests().accounts[id];
      a.account_id = id;
      a.balance = balance;
      a.welcome_grant_balance = welcome;
      ASSERT_TRUE(l.save());
    });
  }
  double balance(const std::string& id) {
    // Returns -1 for an account the ledger does not know, which no real balance in these tests
    // takes.
    return state->ledger->with([&](ledger::Ledger& l) { auto a = l.get_account(id); return a ? a->balance : -1.0; });
  }
  std::filesystem::path data_dir() const { return data_.path / "node"; }

  tolvex::testing::IoRunner runner;
  std::shared_ptr<node::NodeState> state;
  std::shared_ptr<server::ServerContext> ctx;

 private:
  boost::asio::io_context idle_;  // the engine's background task is never run
  node::testing::TempDir host_, data_;
};

inline std::string error_of(const Reply& r) {
  // Falls back to the whole raw response so a failed assertion shows what actually came back.
  const auto* e = r.body.get_string("error");
  return e ? *e : "<no error> " + r.raw;
}

}  // namespace tolvex::api::testing
