#include "mesh/worker_job_cycle.hpp"

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace tolvex::mesh {

boost::asio::awaitable<std::expected<bool, std::string>> worker_job_cycle(const scheduler::NodeScheduler& scheduler,
                                                                          SeedClient seed, std::uint16_t port) {
  if (scheduler.run_state() > 3) co_return false;
  auto request = common::build_http_request("GET", seed.host, "/api/health", std::nullopt);
  auto raw = co_await seed.exchange(port, std::move(request), seed.limits.health_probe);
  if (!raw) co_return std::unexpected(std::string(common::to_string(raw.error())));
  auto reply = common::split_http_reply(*raw);
  if (!reply) co_return std::unexpected(std::string("reply without a header end"));
  if (!json::parse(reply->body)) co_return std::unexpected(std::string("reply body is not JSON"));
  co_return false;
}

}  // namespace tolvex::mesh
