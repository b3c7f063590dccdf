// Administration (drain, stop, resume, uninstall) and the device settings
// (mobile policy, CPU threads). The server runs the LoopbackAdmin checks before
// the administration handlers and before the two settings writers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/route_groups.hpp"
#include "api/status_support.hpp"
#include "common/json_codec.hpp"
#include "node/node_state.hpp"
#include "node/seed_notices.hpp"
#include "node/settings_files.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

using server::ParsedRequest;
using server::RequestContext;
using server::Response;
using Awaitable = boost::asio::awaitable<Response>;

Response status_reply(std::string_view status) {
  json::Value v = json::Value::object();
  v["status"] = status;
  return server::json_response(200, v);
}

Response mobile_policy_reply(node::NodeState& state) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["policy"] = json::to_value(node::get_mobile_policy(state));
  return server::json_response(200, v);
}

Response cpu_threads_reply(const node::NodeState& state) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["allocated_threads"] = static_cast<std::uint64_t>(state.allocated_threads());
  v["max_threads"] = state.host_facts.max_threads;
  v["physical_cores"] = state.host_facts.physical_cores;
  v["avx2_supported"] = state.host_facts.avx2_supported;
  v["fma_supported"] = state.host_facts.fma_supported;
  return server::json_response(200, v);
}

}  // namespace

void register_admin_routes(server::RouteTable& routes, const StatePtr& state) {
  using server::RouteId;

  routes.set(RouteId::Stop, [state](const ParsedRequest&, RequestContext&) -> Awaitable {
    state->scheduler->stop();
    co_return status_reply("stopped");
  });
  routes.set(RouteId::Resume, [state](const ParsedRequest&, RequestContext&) -> Awaitable {
    state->scheduler->resume();
    co_return status_reply("running");
  });
  routes.set(RouteId::Drain, [state](const ParsedRequest&, RequestContext&) -> Awaitable {
    state->scheduler->drain();
    co_return status_reply("draining");
  });

  auto uninstall = [state](const ParsedRequest&, RequestContext&) -> Awaitable {
    state->scheduler->stop();
    // The notice waits on the network and then ends the process; the reply is
    // written first, while the notice is still connecting.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          node::disconnect_notice(state->node_id, state->network.seed_client(), uninstall_exit()),
                          boost::asio::detached);
    json::Value v = json::Value::object();
    v["status"] = "uninstalled";
    v["message"] = "Node successfully uninstalled from this computer";
    co_return server::json_response(200, v);
  };
  routes.set(RouteId::Uninstall, uninstall);
  routes.set(RouteId::NodeRemove, uninstall);

  routes.set(RouteId::MobilePolicyGet, [state](const ParsedRequest&, RequestContext&) -> Awaitable {
    co_return mobile_policy_reply(*state);
  });
  routes.set(RouteId::MobilePolicySet, [state](const ParsedRequest& req, RequestContext&) -> Awaitable {
    auto policy = json::from_text<common::MobileContributorPolicy>(req.body);
    if (!policy)
      co_return server::error_response(400,
                                       fmt::format("Invalid mobile policy payload: {}", policy.error().to_string()));
    node::set_mobile_policy(*state, *policy);
    co_return mobile_policy_reply(*state);
  });

  routes.set(RouteId::CpuThreadsGet, [state](const ParsedRequest&, RequestContext&) -> Awaitable {
    co_return cpu_threads_reply(*state);
  });
  routes.set(RouteId::CpuThreadsSet, [state](const ParsedRequest& req, RequestContext&) -> Awaitable {
    auto body = json::parse(req.body).value_or(json::Value());
    if (auto threads = server::body_u64(body, "threads")) node::set_cpu_threads(*state, *threads);
    co_return cpu_threads_reply(*state);
  });
}

}  // namespace tolvex::api
