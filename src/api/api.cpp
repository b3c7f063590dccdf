#include "api/api.hpp"

#include "api/route_groups.hpp"
#include "common/hand_off.hpp"
#include "common/json_codec.hpp"
#include "common/thread_pool.hpp"
#include "node/background_loops.hpp"
#include "node/node_state.hpp"
#include "node/peer_registry.hpp"

namespace tolvex::api {

namespace {

// Handlers wait on the node's locks (the ledger's is held for a whole-document
// save) and do their work synchronously under them. They run on the node's
// handler pool (NodeState::handler_pool), so the I/O threads keep accepting,
// reading and answering other requests meanwhile. The pool lives as long as
// the node state: the ledger's saver, the compute threads and the updater's
// worker resume handlers on it at any time. The loops that hand handlers to it
// may end first; the hand-off (run_on) makes each of them wait, as it ends,
// until the pool has let go of it.
Reply run_on_pool(const std::shared_ptr<common::ThreadPool>& pool, Reply work) {
  if (!pool) co_return co_await std::move(work);
  co_return co_await common::run_on(pool->executor(), std::move(work));
}

server::RouteHandler moved_to_handler_pool(server::RouteHandler handler, std::shared_ptr<common::ThreadPool> pool) {
  return [handler = std::move(handler), pool = std::move(pool)](
             const server::ParsedRequest& request,
             server::RequestContext& context) -> boost::asio::awaitable<server::Response> {
    co_return co_await run_on_pool(pool, handler(request, context));
  };
}

// Answered on the connection's I/O thread, without the trip to the pool and
// back: they wait on no lock that is held across I/O (the status route tries
// those and moves to the pool itself when one is held).
bool answered_on_io_thread(server::RouteId id) {
  return id == server::RouteId::Health || id == server::RouteId::Status;
}

}  // namespace

Reply on_handler_pool(node::NodeState& state, Reply work) {
  co_return co_await run_on_pool(state.handler_pool, std::move(work));
}

std::shared_ptr<server::ServerContext> make_server_context(const std::shared_ptr<node::NodeState>& state) {
  auto ctx = std::make_shared<server::ServerContext>();
  ctx->seed = node::seed_link_for(state);
  ctx->file_pool = state->file_pool;
  std::weak_ptr<node::NodeState> weak = state;
  ctx->is_recent_peer_at = [weak](std::string_view ip) {
    auto s = weak.lock();
    return s && s->peers->with([&](node::PeerRegistry& p) { return node::has_recent_peer_at(p, ip); });
  };
  register_status_routes(ctx->routes, state);
  register_admin_routes(ctx->routes, state);
  register_ledger_routes(ctx->routes, state);
  register_account_routes(ctx->routes, state);
  register_market_routes(ctx->routes, state);
  register_reserve_routes(ctx->routes, state);
  register_otp_routes(ctx->routes, state);
  register_evolution_routes(ctx->routes, state);
  register_update_routes(ctx->routes, state);
  register_swarm_routes(ctx->routes, state);
  register_model_routes(ctx->routes, state);
  register_image_routes(ctx->routes, state);
  register_compute_routes(ctx->routes, state);
  register_job_queue_routes(ctx->routes, state);
  // Health and status answer from the I/O thread even while the ledger is busy.
  for (std::size_t i = 0; i < server::kRouteCount; ++i) {
    auto id = static_cast<server::RouteId>(i);
    if (answered_on_io_thread(id)) continue;
    if (const server::RouteHandler* h = ctx->routes.find(id))
      ctx->routes.set(id, moved_to_handler_pool(*h, state->handler_pool));
  }
  return ctx;
}

}  // namespace tolvex::api
