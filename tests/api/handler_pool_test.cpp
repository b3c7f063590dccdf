#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "api/helpers.hpp"
#include "common/thread.hpp"
#include "common/thread_pool.hpp"
#include "node/node_state.hpp"
#include "server/response.hpp"

namespace tolvex::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Reply held_handler(std::promise<void>& started, std::shared_future<void> open) {
  started.set_value();
  open.wait();
  co_return server::error_response(503, "held");
}

asio::awaitable<void> connection(node::NodeState& state, std::promise<void>& started, std::shared_future<void> open,
                                 std::atomic<bool>& answered) {
  (void)co_await on_handler_pool(state, held_handler(started, std::move(open)));
  answered = true;
}

// A loop (a server's, a test's) that ends while one of its requests is
// handled on the handler pool: its io_context is destroyed only once the
// handler has delivered its reply, which goes down with the loop. The pool
// outlives every loop, and never touches one that is gone.
TEST(HandlerPool, ALoopEndingWhileItsHandlerRunsGoesOnlyOnceTheHandlerLetsGo) {
  std::promise<void> started;
  std::promise<void> open;
  std::atomic<bool> answered{false};
  node::NodeState state;
  state.handler_pool = common::ThreadPool::start(2, common::stack::kEventLoop).value();
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(*io, connection(state, started, open.get_future().share(), answered), asio::detached);
  std::thread loop([&] { io->run(); });
  started.get_future().wait();
  io->stop();
  loop.join();

  auto ended = std::async(std::launch::async, [&] { io.reset(); });
  // Only a wait that does not end shows here; a slow machine can only hide it.
  EXPECT_TRUE(ended.wait_for(200ms) == std::future_status::timeout) << "the loop went while its handler held it";
  open.set_value();
  ended.wait();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace tolvex::api
