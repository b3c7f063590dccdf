// An in-process node for route tests: the node state on a scratch data
// directory (with an empty fixture host tree), the API's server context, and
// requests run through the server's dispatch as a connection would run them
// (a file range read whole),
// from any peer address and with any extra header lines. No socket is opened.
//
// The host has 8 logical threads. The seed is looked for on 127.0.0.1 at
// `seed_ports`, in order (a closed port unless given), with short seed
// time-outs for the relay; `network`, when given, may change the node's other
// network settings (a road's time-out, say) before its state is built.
// Requests come from `peer` unless they name another. The node's
// background tasks are queued on an executor that never runs. Use it directly,
// or as a gtest fixture's base:
//   class MarketRoutes : public ::testing::Test, public tolvex::testing::ApiNode {
//    protected:
//     MarketRoutes() : ApiNode(/*is_seed=*/true) {}
//   };
#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "common/environment.hpp"
#include "common/json.hpp"
#include "ledger/ledger.hpp"
#include "node/core_stores.hpp"
#include "node/node_state.hpp"
#include "node/node_state_new.hpp"
#include "seed/seed_client.hpp"
#include "server/access.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"
#include "server/routes.hpp"
#include "support/http_reply.hpp"
#include "support/net_support.hpp"
#include "support/streamed_reply.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::testing {

// The callers a route for the machine itself refuses, with the refusal: a
// remote peer, and the local browser on a cross-site page or a foreign origin.
struct ForeignCaller {
  const char* peer;
  const char* headers;
  std::string_view error;
};
inline constexpr ForeignCaller kForeignCallers[] = {
    {"10.0.0.5", "", server::kNotLoopbackMessage},
    {"127.0.0.1", "Sec-Fetch-Site: cross-site", server::kCrossSiteMessage},
    {"127.0.0.1", "Origin: https://evil.example", server::kCrossOriginMessage},
};

class ApiNode {
 public:
  explicit ApiNode(bool is_seed = false, std::vector<std::uint16_t> seed_ports = {}, std::string peer = "127.0.0.1",
                   const std::function<void(node::NetworkConfig&)>& network = {})
      : peer_(std::move(peer)) {
    node::NodeStateOptions o;
    o.network = node::network_config_from(common::environment_from({}));
    o.network.seed_host = "127.0.0.1";
    o.network.job_seed_host = "127.0.0.1";
    o.network.seed_ports = seed_ports.empty() ? std::vector<std::uint16_t>{closed_port()} : std::move(seed_ports);
    // The dispatcher waits 1 ms ticks and forwards nowhere (a "closed" port
    // could be taken by another test's node meanwhile).
    o.network.dispatch.tick = std::chrono::milliseconds(1);
    o.network.dispatch.forward_ports = {};
    o.host_probe = node::HostProbe{dir_.path / "host", 8};
    o.dashboard_dir = web_dir();
    if (network) network(o.network);
    std::filesystem::create_directories(dir_.path / "host");
    auto built = node::node_state_new(data_dir(), is_seed, o, idle_.get_executor());
    if (!built) throw std::runtime_error("node state: " + built.error().message);
    state = *built;
    ctx = api::make_server_context(state);
    ctx->seed.client.limits =
        seed::SeedLimits::with_timeouts(std::chrono::milliseconds(1000), std::chrono::milliseconds(3000));
  }

  // `target` may carry a query after "?"; `headers`: extra header lines
  // ("Name: value", joined by CRLF); an empty `peer` is the node's default one.
  Reply call(std::string method, std::string target, std::string body = "", std::string peer = "",
             std::string headers = "") {
    return Reply::parse(streamed_reply_bytes(
        dispatch(std::move(method), std::move(target), std::move(body), std::move(peer), std::move(headers))));
  }
  // The reply as the handler built it, before any byte is written.
  server::Response dispatch(std::string method, std::string target, std::string body = "", std::string peer = "",
                            std::string headers = "") {
    server::ParsedRequest r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = server::parse_query_string(target.substr(q + 1));
    r.head = r.method + " " + target + " HTTP/1.1\r\nHost: node" + (headers.empty() ? "" : "\r\n" + headers);
    r.body = std::move(body);
    r.peer = server::PeerAddress{peer.empty() ? peer_ : std::move(peer), 50000};
    server::RequestContext rc{ctx, web_dir()};
    return runner.run(server::dispatch_request(r, rc));
  }
  Reply post(std::string target, std::string body, std::string peer = "", std::string headers = "") {
    return call("POST", std::move(target), std::move(body), std::move(peer), std::move(headers));
  }

  // Gives `id` an account holding `balance` saleable credits (and `welcome` grant credits).
  void fund(const std::string& id, double balance, double welcome = 0.0) {
    bool saved = state->ledger->with([&](ledger::Ledger& l) {
      auto& a = l.state_for_tests().accounts[id];
      a.account_id = id;
      a.balance = balance;
      a.welcome_grant_balance = welcome;
      return bool(l.save());
    });
    if (!saved) throw std::runtime_error("ledger save failed");
  }
  // A contributor account with the welcome grant.
  void add_account(const std::string& id) {
    bool added = state->ledger->with([&](ledger::Ledger& l) { return bool(l.register_contributor(id, true)); });
    if (!added) throw std::runtime_error("register_contributor failed for " + id);
  }
  // The balance, -1 for an unknown account.
  double balance(const std::string& id) {
    auto a = state->ledger->with([&](ledger::Ledger& l) { return l.get_account(id); });
    return a ? a->balance : -1.0;
  }
  // Opens the node's ledger and audit log again (as at a restart) from `dir`,
  // its data directory unless given, through `files`.
  void reopen_stores(std::shared_ptr<common::FileSystem> files, std::filesystem::path dir = {}) {
    state->ledger.reset();
    state->audit.reset();
    auto stores = node::open_core_stores(dir.empty() ? data_dir() : dir, std::move(files));
    if (!stores) throw std::runtime_error("stores: " + stores.error().message());
    state->ledger = std::move(stores->ledger);
    state->audit = std::move(stores->audit);
  }
  // Every line of the audit file, parsed.
  std::vector<json::Value> audit_records() {
    std::vector<json::Value> out;
    std::ifstream in(data_dir() / "tolvex_audit.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }

  std::filesystem::path data_dir() const { return dir_.path / "data"; }
  std::filesystem::path web_dir() const { return dir_.path / "web"; }

 private:
  std::string peer_;
  TempDir dir_;
  boost::asio::io_context idle_;  // the node state's executor; never run

 public:
  IoRunner runner;
  std::shared_ptr<node::NodeState> state;
  std::shared_ptr<server::ServerContext> ctx;
};

}  // namespace tolvex::testing
