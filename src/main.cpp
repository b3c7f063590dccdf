// The node: its start composes the node state, the API's route context over it
// and the HTTP server; the job pipeline gives the self-test its compute job entry.
#include <expected>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "jobs/pipeline.hpp"
#include "node/main_body.hpp"

namespace {

// The self-test prints a failed job's error as its message text.
boost::asio::awaitable<std::expected<std::string, std::string>> run_self_test_job(tolvex::node::NodeState& state,
                                                                                  std::string requester,
                                                                                  std::string contributor,
                                                                                  tolvex::common::NetworkMode mode,
                                                                                  std::string prompt, double budget) {
  auto answer = co_await tolvex::jobs::run_compute_job(state, std::move(requester), std::move(contributor), mode,
                                                       std::move(prompt), budget);
  if (!answer) co_return std::unexpected(answer.error().message());
  co_return std::move(*answer);
}

}  // namespace

int main(int argc, char** argv) {
  return tolvex::node::main_body(argc, argv, tolvex::api::make_server_context, run_self_test_job);
}
