#include "node/ledger_change.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>

#include "audit/audit_log.hpp"
#include "ledger/ledger.hpp"
#include "ledger/shared_ledger.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {

namespace {

namespace asio = boost::asio;
using Saved = ledger::Ledger::Result;
using Handler = asio::async_result<asio::use_awaitable_t<>, void(Saved)>::handler_type;

// Memory for the one operation that hands a change's answer to the waiting
// coroutine's executor, made with the wait before the change: once the change
// is durable, answering it asks the heap for nothing. An operation larger than
// the room (none is) takes its memory from the heap.
struct AnswerRoom {
  static constexpr std::size_t kBytes = 256;
  alignas(std::max_align_t) std::byte block[kBytes];
  bool taken = false;
};

template <class T>
struct RoomAllocator {
  using value_type = T;
  AnswerRoom* room;

  explicit RoomAllocator(AnswerRoom* r) noexcept : room(r) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : room(other.room) {}

  T* allocate(std::size_t n) {
    if (!room->taken && n * sizeof(T) <= AnswerRoom::kBytes && alignof(T) <= alignof(std::max_align_t)) {
      room->taken = true;
      return reinterpret_cast<T*>(room->block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<std::byte*>(p) == room->block)
      room->taken = false;
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const RoomAllocator<U>& other) const noexcept {
    return room == other.room;
  }
};

// One waiting caller. The change is answered either while it is being made
// (it changed nothing, or found no memory), on the caller's own thread:
// the caller is then resumed in place once the change's call returns; or later,
// from the saver thread, through an operation posted to the caller's executor
// in the room made for it.
struct Waiting {
  enum Stage : int { kMaking, kWaiting, kAnsweredWhileMaking };
  std::optional<Handler> handler;
  std::optional<Saved> saved;
  std::atomic<int> stage{kMaking};
  AnswerRoom room;
};

void resume(Waiting& waiting) {
  Handler handler = std::move(*waiting.handler);
  waiting.handler.reset();
  std::move(handler)(std::move(*waiting.saved));
}

// Called once, by SharedLedger::change, with the ledger lock held.
void answer(const std::shared_ptr<Waiting>& waiting, Saved saved) {
  waiting->saved.emplace(std::move(saved));
  if (waiting->stage.exchange(Waiting::kAnsweredWhileMaking, std::memory_order_acq_rel) == Waiting::kMaking) return;
  // From the saver thread (or a later change's call): only post.
  auto resume_there = [waiting] { resume(*waiting); };
  const asio::any_io_executor executor = asio::get_associated_executor(*waiting->handler);
  if (const auto* io = executor.target<asio::io_context::executor_type>())
    asio::post(*io, asio::bind_allocator(RoomAllocator<void>(&waiting->room), std::move(resume_there)));
  else
    asio::post(executor, std::move(resume_there));
}

}  // namespace

bool append_audit(NodeState& state, std::string_view event_type, std::string_view actor, json::Value details) {
  return state.audit->with(
      [&](audit::AuditLog& log) { return log.append(event_type, actor, std::move(details)).has_value(); });
}

bool record_change(NodeState& state, ledger::Ledger& ledger, std::string_view event_type, std::string_view actor,
                   json::Value details) {
  if (!ledger.saves_deferred()) return false;
  if (ledger.record_change(std::string(event_type), std::string(actor), details)) return true;
  return append_audit(state, event_type, actor, std::move(details));
}

boost::asio::awaitable<std::expected<void, ledger::LedgerError>> commit_change(
    NodeState& state, std::function<void(ledger::Ledger&)> body) {
  // Whatever the wait takes memory for is made here, before the change: what
  // runs inside the initiation below may not throw, and once the change is
  // made nothing may fail for memory before its caller has the answer.
  auto waiting = std::make_shared<Waiting>();
  std::function<void(Saved)> done = [waiting](Saved saved) { answer(waiting, std::move(saved)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Saved)>(
      [&state, &body, &done, &waiting](Handler handler) {
        waiting->handler.emplace(std::move(handler));
        std::shared_ptr<Waiting> kept = waiting;  // the caller's frame may be gone once resumed
        state.ledger->change(body, std::move(done));
        if (kept->stage.exchange(Waiting::kWaiting, std::memory_order_acq_rel) == Waiting::kAnsweredWhileMaking)
          resume(*kept);  // the last thing done here: the caller may end with it
      },
      asio::use_awaitable);
}

}  // namespace tolvex::node
