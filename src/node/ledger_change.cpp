#include "node/ledger_change.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "audit/audit_log.hpp"
#include "common/resume_room.hpp"
#include "ledger/ledger.hpp"
#include "ledger/shared_ledger.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {

namespace {

namespace asio = boost::asio;
using Saved = ledger::Ledger::Result;
// The caller is resumed with the save's result, or with the exception the
// body failed with (other than std::bad_alloc), which co_await then throws.
using Handler = asio::async_result<asio::use_awaitable_t<>, void(std::exception_ptr, Saved)>::handler_type;

// One waiting caller. The change is answered either while it is being made
// (it changed nothing, found no memory, or failed otherwise), on the caller's
// own thread: the caller is then resumed in place once the change's call
// returns; or later, from the saver thread, through an operation posted to
// the caller's executor in the room made for it with the wait, before the
// change (common::ResumeRoom): once the change is durable, answering it asks
// the heap for nothing.
struct Waiting {
  enum Stage : int { kMaking, kWaiting, kAnsweredWhileMaking };
  std::optional<Handler> handler;
  std::optional<Saved> saved;
  std::exception_ptr failure;
  std::atomic<int> stage{kMaking};
  common::ResumeRoom room;
};

void resume(Waiting& waiting) {
  Handler handler = std::move(*waiting.handler);
  waiting.handler.reset();
  std::move(handler)(std::exchange(waiting.failure, nullptr), std::move(*waiting.saved));
}

// Called once, by SharedLedger::change, with the ledger lock held.
void answer(const std::shared_ptr<Waiting>& waiting, Saved saved) {
  waiting->saved.emplace(std::move(saved));
  if (waiting->stage.exchange(Waiting::kAnsweredWhileMaking, std::memory_order_acq_rel) == Waiting::kMaking) return;
  // From the saver thread (or a later change's call): only post.
  common::post_in_room(asio::get_associated_executor(*waiting->handler), waiting->room,
                       [waiting] { resume(*waiting); });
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
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Saved)>(
      [&state, &body, &done, &waiting](Handler handler) {
        waiting->handler.emplace(std::move(handler));
        std::shared_ptr<Waiting> kept = waiting;  // the caller's frame may be gone once resumed
        try {
          state.ledger->change(body, std::move(done));
        } catch (...) {
          // The body failed otherwise than for memory (a library's error):
          // its changes were taken back whole and nothing answered it. The
          // caller is resumed with the failure, which its co_await throws.
          if (!kept->saved) {
            kept->failure = std::current_exception();
            kept->saved.emplace();
            kept->stage.store(Waiting::kAnsweredWhileMaking, std::memory_order_release);
          }
        }
        if (kept->stage.exchange(Waiting::kWaiting, std::memory_order_acq_rel) == Waiting::kAnsweredWhileMaking)
          resume(*kept);  // the last thing done here: the caller may end with it
      },
      asio::use_awaitable);
}

}  // namespace tolvex::node
