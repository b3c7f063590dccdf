// Running blocking CPU work on the engine's compute threads from a coroutine:
// the caller is suspended (its I/O thread stays free) and resumes on its own
// executor with the result (common/hand_off.hpp: the caller's loop is not torn
// down while the work still holds it). An engine built without compute
// threads (tests) runs the work in place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "common/hand_off.hpp"
#include "common/thread_pool.hpp"
#include "engine/engine_state.hpp"

namespace tolvex::engine {

namespace compute_detail {
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> call(Fn fn) {
  co_return fn();
}
}  // namespace compute_detail

// `fn` must not throw; its result type must be default-constructible.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_compute(EngineState& engine, Fn fn) {
  if (!engine.compute) co_return fn();
  co_return co_await common::run_on(engine.compute->executor(), compute_detail::call(std::move(fn)));
}

}  // namespace tolvex::engine
