// An in-process seed node on a temporary data directory with the API's route
// table, driven through the server's dispatch as a request would be.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "common/environment.hpp"
#include "common/json.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "node/node_state_new.hpp"
#include "node/test_support.hpp"
#include "server/routes.hpp"
#include "support/net_support.hpp"

namespace tolvex::api::testing {

// Same shape as the server's reply: status from the status line, and `body` left null when the
// response body is not JSON.
struct Reply {
  int status = 0;
  json::Value body;
  // Gives "<no error>" when the body has no string "error" field, so failure messages always print
  // something.
  std::string error() const {
    const auto* e = body.get_string("error");
    return e ? *e : "<no error>";
  }
};

class MarketFixture : public ::testing::Test {
 protected:
  // Every test in the fixture starts as a seed node.
  void SetUp() override { start(true); }

  void start(bool is_seed) {
    node::NodeStateOptions o;
    o.network = node::network_config_from(common::environment_from({}));
    o.network.seed_host = "127.0.0.1";
    // The seed port is always a closed one, so nothing answers this node's seed calls.
    o.network.seed_ports = {tolvex::testing::closed_port()};
    o.host_probe = node::HostProbe{host.path, 4};
    o.dashboard_dir = dir.path / "dashboard";
    // Node data goes under `dir/data`, where `audit_records` also looks for the audit file.
    auto built = node::node_state_new(dir.path / "data", is_seed, o, runtime.get_executor());
    // ASSERT inside this void function returns early on failure, leaving `state` and `ctx` null
    // for the test.
    ASSERT_TRUE(built) << built.error().message;
    state = *built;
    ctx = make_server_context(state);
  }

  // Unlike a real parse, no query is split off: the whole `path` is used as both path and target.
  // Requests always come from 127.0.0.1.
  Reply request(const std::string& method, const std::string& path, const std::string& body = "") {
    server::ParsedRequest r;
    r.method = method;
    r.path = path;
    r.target = path;
    r.head = method + " " + path + " HTTP/1.1\r\nHost: localhost";
    r.body = body;
    r.peer = server::PeerAddress{"127.0.0.1", 50000};
    server::RequestContext rc{ctx, dir.path / "dashboard"};
    server::Response response = runner.run(server::dispatch_request(r, rc));
    Reply out;
    // Reads the three status digits that follow "HTTP/1.1 ".
    out.status = std::stoi(response.bytes.substr(9, 3));
    // The body is whatever follows the first CRLFCRLF; a non-JSON body leaves `out.body` null.
    auto text = response.bytes.substr(response.bytes.find("\r\n\r\n") + 4);
    auto parsed = json::parse(text);
    if (parsed) out.body = std::move(*parsed);
    return out;
  }
  Reply post(const std::string& path, const std::string& body) { return request("POST", path, body); }

  double balance(const std::string& id) {
    // The account is copied out inside `with`, and its balance is read after the call returns; a
    // missing account gives -1.
    auto a = state->ledger->with([&](ledger::Ledger& l) { return l.get_account(id); });
    return a ? a->balance : -1.0;
  }
  void add_account(const std::string& id) {
    state->ledger->with([&](ledger::Ledger& l) { ASSERT_TRUE(l.register_contributor(id, true)); });
  }

  // Every line of the audit file, parsed.
  std::vector<json::Value> audit_records() {
    std::vector<json::Value> out;
    // A missing file leaves the stream failed and returns an empty vector; lines that do not parse
    // as JSON are skipped, not reported.
    std::ifstream in(dir.path / "data" / "tolvex_audit.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }

  boost::asio::io_context runtime;  // the node state's executor; nothing is run on it
  node::testing::TempDir host;
  node::testing::TempDir dir;
  std::shared_ptr<node::NodeState> state;
  std::shared_ptr<server::ServerContext> ctx;
  tolvex::testing::IoRunner runner{1};
};

}  // namespace tolvex::api::testing
