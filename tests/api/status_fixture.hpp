// An in-process node for route tests: a node state on a temporary data
// directory with a fixture host tree, its server context, and requests run
// through the server's dispatch with any peer address.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api.hpp"
#include "common/json.hpp"
#include "node/node_state_new.hpp"
#include "node/test_support.hpp"
#include "server/request_parser.hpp"
#include "server/routes.hpp"
#include "support/net_support.hpp"

namespace tolvex::api::testing {

struct Reply {
  int status = 0;
  json::Value body;
};

struct ApiNode {
  tolvex::testing::IoRunner runner;
  node::testing::TempDir host, data;
  std::shared_ptr<node::NodeState> state;
  std::shared_ptr<server::ServerContext> context;

  // `seed_ports`: where this node looks for the seed (127.0.0.1).
  explicit ApiNode(bool is_seed = false, std::vector<std::uint16_t> seed_ports = {1, 1}, std::uint64_t threads = 8) {
    node::NodeStateOptions o;
    o.network = node::network_config_from(common::environment_from({}));
    o.network.seed_host = "127.0.0.1";
    o.network.job_seed_host = "127.0.0.1";
    o.network.seed_ports = std::move(seed_ports);
    o.host_probe = node::HostProbe{host.path, threads};
    state = *node::node_state_new(data.path, is_seed, o, runner.io().get_executor());
    context = make_server_context(state);
  }

  Reply call(std::string method, std::string path, std::string body = "", std::string peer = "127.0.0.1",
             std::string headers = "") {
    server::ParsedRequest r;
    r.method = std::move(method);
    r.target = path;
    if (auto q = path.find('?'); q != std::string::npos) {
      r.query = server::parse_query_string(std::string_view(path).substr(q + 1));
      path.resize(q);
    }
    r.path = std::move(path);
    r.head = r.method + " " + r.target + " HTTP/1.1\r\nHost: node" + (headers.empty() ? "" : "\r\n" + headers);
    r.body = std::move(body);
    r.peer = server::PeerAddress{std::move(peer), 50000};
    server::RequestContext rc{context, data.path / "no-dashboard"};
    auto response = runner.run(server::dispatch_request(r, rc));
    Reply out;
    out.status = std::stoi(response.bytes.substr(9, 3));
    auto at = response.bytes.find("\r\n\r\n");
    out.body = json::parse(response.bytes.substr(at + 4)).value_or(json::Value());
    return out;
  }
};

}  // namespace tolvex::api::testing
