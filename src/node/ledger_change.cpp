#include "node/ledger_change.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "audit/audit_log.hpp"
#include "ledger/ledger.hpp"
#include "ledger/shared_ledger.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {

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
  using Saved = ledger::Ledger::Result;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Saved)>(
      [&state, &body](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // Answered from the saver thread with the ledger lock held: only post.
        state.ledger->change(body, [waiting](Saved saved) {
          auto executor = boost::asio::get_associated_executor(*waiting);
          boost::asio::post(executor, [waiting, saved = std::move(saved)]() mutable {
            std::move (*waiting)(std::move(saved));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace tolvex::node
