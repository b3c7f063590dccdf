#include "api/api.hpp"

#include <mutex>

#include "api/route_groups.hpp"
#include "common/json_codec.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "node/peer_registry.hpp"
#include "server/connection.hpp"

namespace tolvex::api {

std::shared_ptr<server::ServerContext> make_server_context(const std::shared_ptr<node::NodeState>& state) {
  auto ctx = std::make_shared<server::ServerContext>();
  ctx->seed = common::default_seed_link(state->is_seed);
  ctx->seed.host = state->network.seed_host;
  ctx->seed.ports = state->network.seed_ports;
  std::weak_ptr<node::NodeState> weak = state;
  ctx->seed.replace_ledger = [weak](const json::Value& ledger_state) {
    auto s = weak.lock();
    if (!s) return false;
    return s->ledger->with([&](ledger::Ledger& l) { return l.replace_state(ledger_state).has_value(); });
  };
  ctx->seed.set_seed_connected = [weak](bool connected) {
    if (auto s = weak.lock()) s->set_seed_connected(connected);
  };
  ctx->recent_peers = [weak]() {
    auto s = weak.lock();
    if (!s) return std::vector<common::PeerNodeRecord>{};
    return s->peers->with([](node::PeerRegistry& p) { return node::recent_peers(p); });
  };
  register_status_routes(ctx->routes, state);
  register_admin_routes(ctx->routes, state);
  register_ledger_routes(ctx->routes, state);
  register_account_routes(ctx->routes, state);
  register_market_routes(ctx->routes, state);
  register_reserve_routes(ctx->routes, state);
  register_otp_routes(ctx->routes, state);
  return ctx;
}

node::ConnectionHandler make_connection_handler() {
  struct Shared {
    std::once_flag once;
    std::shared_ptr<server::ServerContext> ctx;
  };
  auto shared = std::make_shared<Shared>();
  return [shared](boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                  std::filesystem::path dashboard_dir,
                  std::shared_ptr<node::NodeState> state) -> boost::asio::awaitable<void> {
    std::call_once(shared->once, [&] { shared->ctx = make_server_context(state); });
    co_await server::serve_connection(std::move(socket), peer, std::move(dashboard_dir), shared->ctx);
  };
}

}  // namespace tolvex::api
