/*
 * Answers every dispatch with no result, at once, queuing nothing and contacting no peer or seed.
 */
#include "mesh/dispatch.hpp"

namespace tolvex::mesh {

boost::asio::awaitable<std::optional<MeshComputeResult>> dispatch_compute_to_worker(
    node::NodeState&, std::string, const engine::InferenceSettings&, std::string, std::uint64_t, double,
    std::optional<std::string>) {
  co_return std::nullopt;
}

}  // namespace tolvex::mesh
