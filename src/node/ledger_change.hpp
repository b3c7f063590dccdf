// A grouped ledger change awaited from a coroutine: the HTTP handlers and the
// job pipeline change the ledger through it, so that the audit records they
// attach inside the body (record_change) are written with the save.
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

// Appends one audit record that describes no ledger change (an attestation)
// at once, under the audit lock and unsynced; true when it was
// written. The record of a ledger change goes with its change instead
// (record_change): appended after the change is saved, a crash in between
// would leave the change without it.
bool append_audit(NodeState& state, std::string_view event_type, std::string_view actor, json::Value details);

// The audit record of the change the body of a grouped change (commit_change)
// has just made on `ledger`: it is written and synced ahead of the ledger
// save that holds the change, in the order of the changes; a failed record
// write fails that save (the change is rolled back and its caller gets the
// error) and a failed save takes the record back. When the body has changed
// nothing, the record describes no change and is appended at once as by
// append_audit. Outside such a body (saves not deferred) it writes nothing and
// returns false: any change there was saved before this call, too early for
// its record. Called with the ledger lock held (ledger, then audit).
bool record_change(NodeState& state, ledger::Ledger& ledger, std::string_view event_type, std::string_view actor,
                   json::Value details);

// Runs `body` under the ledger lock as a grouped ledger change (its changes
// are saved together with others made meanwhile) and resumes once the save
// that holds them is durable, giving that save's result. A body that finds no
// memory (std::bad_alloc) before it returns has its changes taken back whole
// and resumes at once with IoError ENOMEM; whatever it was to set is unset. A
// body that throws anything else (a library's error) has its changes taken
// back whole as well, and the caller is resumed at once with that exception,
// which this co_await throws (a handler that lets it go fails its request
// with a status line, as any handler that throws does).
// Whatever the wait needs memory for is made before the body runs (a wait
// that cannot be set up throws std::bad_alloc then, nothing changed): once the
// changes are durable, resuming the caller asks the heap for nothing when the
// caller runs on an io_context (the API's handler pool does). So a reply the
// body makes (its text included) reaches the caller of a change that stands.
boost::asio::awaitable<std::expected<void, ledger::LedgerError>> commit_change(
    NodeState& state, std::function<void(ledger::Ledger&)> body);

}  // namespace tolvex::node
