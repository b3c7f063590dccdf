#include "common/json_codec.hpp"
#include "common/unicode.hpp"
#include "ledger/edit.hpp"
#include "ledger/file_system.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::ledger {

Ledger::Ledger(LedgerState state, LedgerOptions options)
    : state_(std::move(state)), options_(std::move(options)), fs_(options_.file_system) {
  if (!fs_) fs_ = posix_file_system();
}

Ledger::Ledger(Ledger&&) noexcept = default;
Ledger& Ledger::operator=(Ledger&&) noexcept = default;
Ledger::~Ledger() = default;

std::expected<Ledger, LedgerError> Ledger::open(const std::filesystem::path& ledger_file) {
  return open(ledger_file, LedgerOptions{});
}

std::expected<Ledger, LedgerError> Ledger::open(const std::filesystem::path& ledger_file, LedgerOptions options) {
  Ledger ledger(LedgerState{}, std::move(options));
  ledger.ledger_path_ = ledger_file;
  ledger.journal_path_ = std::filesystem::path(ledger_file).replace_extension("wal");

  auto text = ledger.fs_->read_file(ledger_file);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    const std::string& t = **text;
    if (!common::is_valid_utf8(t)) {
      auto e = LedgerError::io(EILSEQ);
      e.text = "stream did not contain valid UTF-8";
      return std::unexpected(e);
    }
    if (!common::trim(t).empty()) {
      auto state = LedgerState::from_json(std::string_view(t));
      if (!state) return std::unexpected(LedgerError::serialization(state.error()));
      ledger.state_ = std::move(*state);
    }
  }
  ledger.ensure_genesis();
  if (auto saved = ledger.save(); !saved) return std::unexpected(saved.error());
  return ledger;
}

Ledger::Result Ledger::save() const {
  if (!ledger_path_) return {};
  // The document is rewritten after every change: reuse the last save's memory
  // instead of faulting in fresh pages for megabytes of text each time.
  std::string text = state_.to_pretty_text(std::move(save_buffer_));
  auto temporary = std::filesystem::path(*ledger_path_).replace_extension("tmp");
  Result result = fs_->replace_file(temporary, *ledger_path_, text);
  save_buffer_ = std::move(text);
  return result;
}

Ledger::Result Ledger::append_journal(const TransactionRecord& tx) const {
  if (!journal_path_) return {};
  std::string line = json::to_text(tx, false);
  line += '\n';
  return fs_->append_synced(*journal_path_, line);
}

Ledger::Result Ledger::replace_state(json::Value value) {
  auto incoming = LedgerState::from_json(value);
  if (!incoming) return std::unexpected(LedgerError::serialization(incoming.error()));
  LedgerState previous = std::exchange(state_, std::move(*incoming));
  ensure_genesis();
  if (auto saved = save(); !saved) {
    state_ = std::move(previous);
    return saved;
  }
  return {};
}

json::Value Ledger::state_to_value() const {
  json::Value v = state_.to_json();
  if (!v.is_object()) return json::Value();
  if (auto* accounts = v.find("accounts"); accounts && accounts->is_object()) {
    for (auto& [id, account] : accounts->as_object())
      if (account.is_object()) account["password_hash"] = json::Value();
  }
  auto blank = [](json::Value& challenge) {
    if (challenge.is_object()) challenge["code_hash"] = json::Value("");
  };
  if (auto* current = v.find("otp_challenges"); current && current->is_object()) {
    for (auto& [target, challenge] : current->as_object()) blank(challenge);
  }
  if (auto* history = v.find("otp_history"); history && history->is_object()) {
    for (auto& [target, list] : history->as_object())
      if (list.is_array())
        for (auto& challenge : list.as_array()) blank(challenge);
  }
  return v;
}

Ledger::Result Ledger::commit(Edit& edit) {
  if (auto saved = save(); !saved) {
    edit.rollback();
    return saved;
  }
  return {};
}

}  // namespace tolvex::ledger
