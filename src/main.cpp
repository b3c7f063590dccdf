// The node: its start composes the node state, the API's route context over it
// and the HTTP server; the job pipeline gives the self-test its compute job entry.
#include <utility>

#include "api/api.hpp"
#include "jobs/pipeline.hpp"
#include "node/main_body.hpp"

namespace {

namespace node = tolvex::node;

// The pipeline's compute job entry, its error handed on as the self-test's.
boost::asio::awaitable<std::expected<std::string, node::NodeError>> run_compute_job(node::NodeState& state,
                                                                                    std::string requester,
                                                                                    std::string contributor,
                                                                                    tolvex::common::NetworkMode mode,
                                                                                    std::string prompt, double budget) {
  auto answer = co_await tolvex::jobs::run_compute_job(state, std::move(requester), std::move(contributor), mode,
                                                       std::move(prompt), budget);
  if (!answer)
    co_return std::unexpected(node::NodeError{node::NodeError::Kind::ComputeJobFailed, answer.error().message()});
  co_return std::move(*answer);
}

}  // namespace

int main(int argc, char** argv) {
  return node::main_body(argc, argv, tolvex::api::make_server_context, run_compute_job);
}
