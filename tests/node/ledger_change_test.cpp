// A grouped ledger change awaited from a coroutine, on an event loop run as the
// node runs its loops (an exception that escapes a handler is logged and the
// loop goes on).
#include "node/ledger_change.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/thread.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "node/node_state_new.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class CommitChange : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeStateOptions o;
    o.network = network_config_from(common::environment_from({}));
    o.network.seed_host = "127.0.0.1";
    o.host_probe = HostProbe{host.path, 4};
    auto built = node_state_new(data.path, true, o, io.get_executor());
    ASSERT_TRUE(built) << built.error().message;
    state = *built;
  }
  void TearDown() override {
    work.reset();
    io.stop();
    loop.join();
  }

  // What the caller of a change whose body is `body` is resumed with: the
  // save's result, or the text of the exception its co_await threw. Nothing
  // when it is not resumed within a few seconds.
  template <class Body>
  std::optional<std::string> change(Body body) {
    std::promise<std::future<std::string>> spawned;
    asio::post(io, [&] {
      spawned.set_value(asio::co_spawn(
          io,
          [this, body]() -> asio::awaitable<std::string> {
            try {
              auto saved = co_await commit_change(*state, body);
              co_return saved ? std::string("saved") : saved.error().to_string();
            } catch (const std::exception& e) {
              co_return std::string("threw: ") + e.what();
            }
          },
          asio::use_future));
    });
    auto resumed = spawned.get_future().get();
    if (resumed.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return resumed.get();
  }
  bool has_account(const std::string& id) {
    return state->ledger->with([&](ledger::Ledger& l) { return l.get_account(id).has_value(); });
  }

  testing::TempDir host, data;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread loop{[this] { common::run_catching(io); }};
  std::shared_ptr<NodeState> state;
};

// A body that fails otherwise than for memory (a library's error, as crypto
// throws after an OpenSSL failure) has its changes taken back whole, and its
// caller is resumed with the failure rather than left waiting.
TEST_F(CommitChange, ABodyThatThrowsIsTakenBackAndItsCallerResumedWithTheFailure) {
  const auto failed = change([](ledger::Ledger& l) {
    EXPECT_TRUE(l.register_contributor("half-made", false));
    throw std::runtime_error("digest failed");
  });
  ASSERT_TRUE(failed) << "the caller was never resumed";
  EXPECT_EQ(*failed, "threw: digest failed");
  EXPECT_FALSE(has_account("half-made"));

  // The ledger goes on: the next change is made and saved.
  EXPECT_EQ(change([](ledger::Ledger& l) { EXPECT_TRUE(l.register_contributor("next", false)); }), "saved");
  EXPECT_TRUE(has_account("next"));
  EXPECT_FALSE(has_account("half-made"));
}

}  // namespace
}  // namespace tolvex::node
