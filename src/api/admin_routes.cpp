// Administration (drain, stop, resume, uninstall) and the device settings
// (mobile policy, CPU threads). The server runs the LoopbackAdmin checks before
// the administration handlers and before the two settings writers.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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

// Answers 200 with only a "status" field; unlike ok(), no "success" field is added.
Response status_reply(std::string_view status) {
  json::Value v = json::Value::object();
  v["status"] = status;
  return server::json_response(200, v);
}

// Reads the policy back from the state, so a set answers with what get_mobile_policy now returns
// rather than echoing the request body.
Response mobile_policy_reply(node::NodeState& state) {
  json::Value v = json::Value::object();
  v["policy"] = json::to_value(node::get_mobile_policy(state));
  return ok(std::move(v));
}

// Reports the current allocation next to the host limits; allocated_threads() is cast to uint64
// for the JSON value.
Response cpu_threads_reply(const node::NodeState& state) {
  json::Value v = json::Value::object();
  v["allocated_threads"] = static_cast<std::uint64_t>(state.allocated_threads());
  v["max_threads"] = state.host_facts.max_threads;
  v["physical_cores"] = state.host_facts.physical_cores;
  v["avx2_supported"] = state.host_facts.avx2_supported;
  v["fma_supported"] = state.host_facts.fma_supported;
  return ok(std::move(v));
}

// The reply text is fixed: it is sent whatever state the scheduler was in before.
Reply stop(Call call) {
  call.state.scheduler->stop();
  co_return status_reply("stopped");
}

Reply resume(Call call) {
  call.state.scheduler->resume();
  co_return status_reply("running");
}

Reply drain(Call call) {
  call.state.scheduler->drain();
  co_return status_reply("draining");
}

Reply mobile_policy_get(Call call) { co_return mobile_policy_reply(call.state); }

// A body that does not decode as a MobileContributorPolicy is answered 400 with the decoder's
// error text, and the stored policy is left as it was.
Reply mobile_policy_set(Call call) {
  auto policy = json::from_text<common::MobileContributorPolicy>(call.request.body);
  if (!policy)
    co_return server::error_response(400, fmt::format("Invalid mobile policy payload: {}", policy.error().to_string()));
  node::set_mobile_policy(call.state, *policy);
  co_return mobile_policy_reply(call.state);
}

Reply cpu_threads_get(Call call) { co_return cpu_threads_reply(call.state); }

// Invalid JSON becomes an empty object, so a bad body, or a missing or non-numeric "threads",
// changes nothing and is still answered 200 with the current values.
Reply cpu_threads_set(Call call) {
  const json::Value body = body_or_empty(call.request);
  if (auto threads = server::body_u64(body, "threads")) node::set_cpu_threads(call.state, *threads);
  co_return cpu_threads_reply(call.state);
}

// The scheduler is stopped before the notice is spawned, so no new work starts while the process
// is ending.
Reply uninstall(Call call) {
  call.state.scheduler->stop();
  // The notice waits on the network and then ends the process; the reply is
  // written first, while the notice is still connecting.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        node::disconnect_notice(call.state.node_id, call.state.seed_client(), uninstall_exit()),
                        boost::asio::detached);
  json::Value v = json::Value::object();
  v["status"] = "uninstalled";
  v["message"] = "Node successfully uninstalled from this computer";
  co_return server::json_response(200, v);
}

}  // namespace

void register_admin_routes(server::RouteTable& routes, const StatePtr& state) {
  // NodeRemove and Uninstall share one handler, so both routes stop the scheduler and send the
  // disconnect notice.
  add_routes(routes, state,
             {
                 {RouteId::Stop, stop},
                 {RouteId::Resume, resume},
                 {RouteId::Drain, drain},
                 {RouteId::Uninstall, uninstall},
                 {RouteId::NodeRemove, uninstall},
                 {RouteId::MobilePolicyGet, mobile_policy_get},
                 {RouteId::MobilePolicySet, mobile_policy_set},
                 {RouteId::CpuThreadsGet, cpu_threads_get},
                 {RouteId::CpuThreadsSet, cpu_threads_set},
             });
}

}  // namespace tolvex::api
