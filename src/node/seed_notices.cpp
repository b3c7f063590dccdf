/*
 * Sends the disconnect notice, then ends the process, either through the given finish or directly
 * with status 0.
 */
#include "node/seed_notices.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

namespace tolvex::node {

void exit_after_uninstall() {
  // The uninstaller is a Windows batch file; a Linux installation has none to start.
  std::fflush(nullptr);
  // _Exit runs no exit handlers and flushes nothing, hence the flush of every C stream just
  // before.
  std::_Exit(0);
}

boost::asio::awaitable<void> disconnect_notice(std::string node_id, seed::SeedClient seed, ProcessExit finish) {
  auto request = seed::disconnect_request(seed.host, seed::disconnect_body(node_id));
  // Read before `seed` is moved into the call.
  const auto kind = seed.limits.disconnect;
  co_await seed::send_seed_notice(std::move(seed), std::move(request), kind);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await pause.async_wait(boost::asio::use_awaitable);
  if (finish) finish();
}

}  // namespace tolvex::node
