// Feeds arbitrary bytes to the ledger's readers: the sync reply an ordinary
// node installs from the seed, the ledger file text, the same document read
// through a value, and the time texts inside them. Whatever reads must write
// back (as the ledger file, and as the sync text) to a text that reads to the
// same state: a ledger that loads is never saved in a form the next start
// cannot load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "common/time.hpp"
#include "ledger/records.hpp"

namespace {

using tolvex::ledger::LedgerState;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_writes_back(const LedgerState& state) {
  auto file = LedgerState::from_json(std::string_view(state.to_pretty_text()));
  check(file.has_value() && *file == state);
  tolvex::json::Writer sync(false);
  sync.begin_object();
  sync.key("success");
  sync.boolean(true);
  sync.key("ledger_state");
  state.write_without_credentials(sync);
  sync.end_object();
  // The sync text carries no credentials: every password hash null, every code hash empty.
  LedgerState blanked = state;
  for (auto& [id, account] : blanked.accounts) account.password_hash.reset();
  for (auto& [target, challenge] : blanked.otp_challenges) challenge.code_hash.clear();
  for (auto& [target, history] : blanked.otp_history)
    for (auto& challenge : history) challenge.code_hash.clear();
  auto synced = LedgerState::from_sync_reply(sync.text());
  check(synced.has_value() && *synced == blanked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto state = LedgerState::from_sync_reply(text)) check_writes_back(*state);
  if (auto state = LedgerState::from_json(text)) check_writes_back(*state);
  if (auto value = tolvex::json::parse(text)) {
    if (auto state = LedgerState::from_json(*value)) check_writes_back(*state);
  }

  // The time reader alone: a time it gives writes a text that reads back to it.
  for (auto parse : {&tolvex::common::parse_rfc3339, &tolvex::common::parse_rfc3339_clamped}) {
    if (auto t = parse(text)) {
      check(tolvex::common::parse_rfc3339(tolvex::common::rfc3339(*t)) == t);
      (void)tolvex::common::rfc2822(*t);
    }
  }
  return 0;
}
