// Starts the background tasks a mode calls for, each detached on `executor`:
// normal nodes run the updater, heartbeat, job poll and evolution loops, the
// seed only the evolution loop, the self-test none.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "node/command_line.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {

void start_background_loops(const StartModes& modes, const std::shared_ptr<NodeState>& state,
                            const boost::asio::any_io_executor& executor);

}  // namespace tolvex::node
