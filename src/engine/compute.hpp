// Running blocking CPU work on the engine's compute threads from a coroutine:
// the caller is suspended (its I/O thread stays free) and resumes on its own
// executor with the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "engine/engine_state.hpp"

namespace tolvex::engine {

// `fn` must not throw; its result type must be default-constructible.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_compute(EngineState& engine, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  co_return co_await boost::asio::co_spawn(
      engine.compute->get_executor(), [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace tolvex::engine
