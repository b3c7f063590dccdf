// The disconnect notice that an uninstall sends before the process ends: it
// tells the seed that the node leaves (each seed port in turn until one takes
// it; the seed's answer is never examined), then ends the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "seed/seed_client.hpp"

namespace tolvex::node {

// What happens after the disconnect notice: the uninstaller is started (on
// Windows installations only) and the process ends with status 0. Tests
// replace it.
using ProcessExit = std::function<void()>;
void exit_after_uninstall();

// Sends the disconnect notice to `seed` (within seed.limits.disconnect), waits
// 300 ms, then runs `finish`.
boost::asio::awaitable<void> disconnect_notice(std::string node_id, seed::SeedClient seed,
                                               ProcessExit finish = exit_after_uninstall);

}  // namespace tolvex::node
