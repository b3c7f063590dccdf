// A grouped ledger change awaited from a coroutine: the HTTP handlers and the
// job pipeline change the ledger through it, so that the audit records they
// attach inside the body (Ledger::record_change) are written with the save.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string_view>

#include "common/json.hpp"

#include "ledger/ledger_error.hpp"

namespace tolvex::ledger {
class Ledger;
}

namespace tolvex::node {

struct NodeState;

// Appends one audit record under the audit lock; a failed append is ignored.
// Called inside a ledger section (ledger lock held) while a change made so far
// is not durable yet, the record is written and synced ahead of the ledger
// save that holds those changes, in the order of the changes: a failed
// record write fails that save, and a failed save takes the record back.
void append_audit(NodeState& state, std::string_view event_type, std::string_view actor, json::Value details);

// Runs `body` under the ledger lock as a grouped ledger change (its changes
// are saved together with others made meanwhile) and resumes once the save
// that holds them is durable, giving that save's result.
boost::asio::awaitable<std::expected<void, ledger::LedgerError>> commit_change(
    NodeState& state, std::function<void(ledger::Ledger&)> body);

}  // namespace tolvex::node
