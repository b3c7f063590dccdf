#include <algorithm>
#include <cerrno>
#include <new>
#include <type_traits>

#include "common/crypto.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"
#include "ledger/edit.hpp"
#include "ledger/file_system.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::ledger {
namespace {

LedgerError io_error(std::error_code error) { return LedgerError::io(error.value()); }

}  // namespace

Ledger::Ledger(LedgerState state, LedgerOptions options)
    : state_(std::move(state)),
      options_(std::move(options)),
      fs_(options_.file_system),
      files_(std::make_unique<FileState>()) {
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
  if (!text) return std::unexpected(io_error(text.error()));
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
  std::lock_guard writing(files_->writing);
  if (!ledger_path_) {
    files_->durable = applied_;
    files_->records_written = records_made_;  // nowhere to write them
    forget_written_records();
    return {};
  }
  // The document is rewritten after every change: reuse the last save's memory
  // instead of faulting in fresh pages for megabytes of text each time.
  std::string text;
  Result result = unless_out_of_memory([&] { text = state_.to_pretty_text(std::move(save_buffer_)); });
  if (!result) return result;
  result = unless_out_of_memory([&] { return write_document(text, applied_, unwritten_records_); });
  save_buffer_ = std::move(text);
  if (result) forget_written_records();
  return result;
}

// Runs with files_->writing held. Whatever takes memory is made before the
// first write (a failure there fails the save with nothing written); once the
// ledger file is replaced, nothing can fail: the save has happened.
Ledger::Result Ledger::write_document(std::string_view text, std::uint64_t through,
                                      const std::vector<ChangeRecord>& records) const {
  const auto temporary = std::filesystem::path(*ledger_path_).replace_extension("tmp");
  // What the next save hands the change log as the file it replaces.
  std::string digest = change_log_ ? common::sha256_hex(text) : std::string();
  // The records not written yet, in seq order (a save after a group save's
  // write but before its end is handed the group's records too).
  std::vector<ChangeRecord> covered;
  for (const auto& record : records)
    if (record.change <= through && record.seq > files_->records_written) covered.push_back(record);
  // Takes no memory but what the file system asks for before its rename; a
  // refusal there fails the replacement like a failed write.
  auto replace = [&]() -> Result {
    return unless_out_of_memory([&]() -> Result {
      if (auto replaced = fs_->replace_file(temporary, *ledger_path_, text); !replaced)
        return std::unexpected(io_error(replaced.error()));
      return {};
    });
  };
  const bool with_records = change_log_ && !covered.empty();
  std::function<Result()> replace_ledger;
  if (with_records) replace_ledger = replace;

  if (journal_path_ && files_->journal_unsynced.exchange(false)) {
    if (auto synced = fs_->sync_data(*journal_path_); !synced) {
      files_->journal_unsynced = true;
      return std::unexpected(io_error(synced.error()));
    }
  }
  Result written = with_records ? change_log_->save_with(covered, files_->on_disk_digest, replace_ledger) : replace();
  if (!written) return written;
  if (change_log_) files_->on_disk_digest = std::move(digest);
  if (through > files_->durable) files_->durable = through;
  if (!covered.empty()) files_->records_written = covered.back().seq;
  return {};
}

void Ledger::forget_written_records() const {
  std::erase_if(unwritten_records_, [&](const ChangeRecord& r) { return r.seq <= files_->records_written; });
}

Ledger::Result Ledger::set_change_log(std::shared_ptr<ChangeLog> log) {
  std::lock_guard writing(files_->writing);
  change_log_ = std::move(log);
  if (!change_log_ || !ledger_path_) return {};
  auto text = fs_->read_file(*ledger_path_);
  if (!text) return std::unexpected(io_error(text.error()));
  files_->on_disk_digest = common::sha256_hex(text->value_or(std::string()));
  return {};
}

bool Ledger::record_change(std::string event_type, std::string actor, json::Value details) {
  if (!deferred_ || applied_ == deferred_from_ || pending_.empty() || pending_.back().number != applied_)
    return false;
  unwritten_records_.push_back(ChangeRecord{pending_.back().number, ++records_made_, std::move(event_type),
                                           std::move(actor), std::move(details)});
  return true;
}

Ledger::Result Ledger::append_journal(const TransactionRecord& tx) const {
  if (!journal_path_) return {};
  std::string line = json::to_text(tx, false);
  line += '\n';
  auto& end = files_->journal_end;
  std::uint64_t before = 0;
  bool whole_lines = true;  // the file ends where a line ends
  if (end) {
    before = *end;
  } else {
    auto tail = fs_->tail(*journal_path_);
    if (!tail) return std::unexpected(io_error(tail.error()));
    before = tail->size;
    if (tail->size > 0 && tail->last != '\n') {
      line.insert(line.begin(), '\n');  // end the torn line first
      whole_lines = false;
    }
  }
  if (auto appended = fs_->append(*journal_path_, line); !appended) {
    end.reset();
    if (fs_->truncate(*journal_path_, before) && whole_lines) end = before;
    return std::unexpected(io_error(appended.error()));
  }
  end = before + line.size();
  files_->journal_unsynced = true;
  return {};
}

bool Ledger::has_unsaved_changes() const { return !pending_.empty() || !unwritten_records_.empty(); }

// Room is made first: should there be none, the edit is still the caller's
// and rolls back as the exception unwinds it. Handing it over takes no memory.
void Ledger::hand_over(Edit& edit, bool keep_on_failure) {
  if (pending_.size() == pending_.capacity()) pending_.reserve(std::max<std::size_t>(8, 2 * pending_.capacity()));
  edit.disarm();
  pending_.push_back(PendingChange{++applied_, std::move(edit), keep_on_failure, {}});
  changed();
}

Ledger::Result Ledger::commit(Edit& edit) {
  hand_over(edit, false);
  if (deferred_) return {};
  if (auto saved = flush(); !saved) {
    // The change is the newest one: roll it back alone; older changes still
    // pending keep waiting for their own save.
    pending_.back().edit.rollback();
    pending_.pop_back();
    changed();
    return saved;
  }
  return {};
}

void Ledger::keep(Edit& edit) {
  hand_over(edit, true);
  if (!deferred_) (void)flush();
}

void Ledger::take_back_since(std::uint64_t since) noexcept {
  // A change a save already holds stands.
  const std::uint64_t from = std::max(since, files_->durable.load());
  auto taken_back = [&](const PendingChange& c) { return c.number > from && !c.keep_on_failure; };
  bool any = false;
  for (auto it = pending_.rbegin(); it != pending_.rend() && it->number > from; ++it) {
    if (!taken_back(*it)) continue;
    it->edit.rollback();
    any = true;
  }
  if (!any) return;
  std::erase_if(unwritten_records_, [&](const ChangeRecord& r) {
    auto change =
        std::find_if(pending_.begin(), pending_.end(), [&](const PendingChange& c) { return c.number == r.change; });
    return change != pending_.end() && taken_back(*change);
  });
  std::erase_if(pending_, taken_back);
  changed();
}

void Ledger::make_answer_room() {
  if (waiters_.size() == waiters_.capacity()) waiters_.reserve(std::max<std::size_t>(8, 2 * waiters_.capacity()));
}

Ledger::Result Ledger::flush() {
  if (auto room = unless_out_of_memory([&] { make_settle_room(); }); !room) return room;
  auto saved = save();
  // Once saved, the change stands: should its waiters not be answered now
  // (no memory), the next settle answers them.
  if (saved) (void)settle_saved(files_->durable);
  return saved;
}

void Ledger::after_saved(std::function<void()> fn) {
  if (pending_.empty())
    fn();
  else
    pending_.back().after_saved.push_back(std::move(fn));
}

void Ledger::when_saved(std::uint64_t number, std::function<void(Result)> done) {
  if (pending_.empty() || pending_.front().number > number) {
    done({});
    return;
  }
  waiters_.emplace_back(number, std::move(done));
}

namespace {

// Runs a callback of a settled or failed change (`call` calls it). One that
// finds no memory (to hand its answer on, say) fails alone: the others still
// run.
template <class Call>
void run_callback(Call&& call) {
  try {
    call();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void Ledger::make_settle_room() {
  settle_room_.reserve(pending_.size());
  answer_room_.reserve(waiters_.size());
}

bool Ledger::settle_saved(std::uint64_t through) {
  std::size_t n = 0;
  while (n < pending_.size() && pending_[n].number <= through) ++n;
  std::size_t w = 0;
  while (w < waiters_.size() && waiters_[w].first <= through) ++w;
  if (n == 0 && w == 0) return true;
  // Take them out first: a callback may start another change. They go into
  // the room made before the save; when that is short (a nested settle has
  // it) and no memory is left, they wait in the queues for the next settle.
  std::vector<PendingChange> done = std::exchange(settle_room_, {});
  std::vector<Waiter> answered = std::exchange(answer_room_, {});
  try {
    done.reserve(n);
    answered.reserve(w);
  } catch (const std::bad_alloc&) {
    settle_room_ = std::move(done);
    answer_room_ = std::move(answered);
    return false;
  }
  std::move(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(done));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  std::move(waiters_.begin(), waiters_.begin() + static_cast<std::ptrdiff_t>(w), std::back_inserter(answered));
  waiters_.erase(waiters_.begin(), waiters_.begin() + static_cast<std::ptrdiff_t>(w));
  for (auto& change : done)
    for (auto& fn : change.after_saved) run_callback(fn);
  for (auto& [number, fn] : answered) run_callback([&] { fn(Result{}); });
  done.clear();
  answered.clear();
  if (done.capacity() > settle_room_.capacity()) settle_room_ = std::move(done);
  if (answered.capacity() > answer_room_.capacity()) answer_room_ = std::move(answered);
  return true;
}

bool Ledger::settle_failed(const LedgerError& error) {
  // Changes a save already holds stand, whatever failed after it: only the
  // others are taken back.
  const std::uint64_t durable = files_->durable;
  const std::uint64_t failed_through = applied_;
  const bool settled = settle_saved(durable);
  auto first = std::find_if(pending_.begin(), pending_.end(),
                            [&](const PendingChange& c) { return c.number > durable; });
  for (auto it = pending_.end(); it != first;) {
    --it;
    if (!it->keep_on_failure) it->edit.rollback();
  }
  pending_.erase(first, pending_.end());
  changed();
  unwritten_records_.clear();
  // Their waiters get the error, one at a time, each taken out before it
  // runs: this needs no memory, and a callback that starts another change
  // (numbered past these) leaves that change's waiter alone.
  for (;;) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.first > durable && w.first <= failed_through; });
    if (it == waiters_.end()) break;
    std::function<void(Result)> fn = std::move(it->second);
    waiters_.erase(it);
    run_callback([&] { fn(std::unexpected(error)); });
  }
  return settled;
}

Ledger::GroupSave Ledger::begin_group_save() {
  GroupSave group{applied_, std::move(group_buffer_), {}, {}};
  group.made = unless_out_of_memory([&] {
    make_settle_room();
    group.records = unwritten_records_;
    bool written_already = false;  // changes a save holds, waiting only to be settled
    {
      std::lock_guard writing(files_->writing);
      written_already = files_->durable >= group.through &&
                        (group.records.empty() || group.records.back().seq <= files_->records_written);
    }
    if (ledger_path_ && !written_already) group.text = state_.to_pretty_text(std::move(group.text));
  });
  return group;
}

Ledger::Result Ledger::write_group_save(const GroupSave& group) const {
  std::lock_guard writing(files_->writing);
  // A later save already holds these changes and their records.
  if (files_->durable >= group.through &&
      (group.records.empty() || group.records.back().seq <= files_->records_written))
    return {};
  if (!ledger_path_) {
    files_->durable = group.through;
    if (!group.records.empty())  // nowhere to write them
      files_->records_written = std::max(files_->records_written, group.records.back().seq);
    return {};
  }
  if (!group.made) return group.made;
  return unless_out_of_memory([&] { return write_document(group.text, group.through, group.records); });
}

bool Ledger::end_group_save(GroupSave group, const Result& written) {
  group_buffer_ = std::move(group.text);
  if (written || files_->durable >= group.through) {
    {
      std::lock_guard writing(files_->writing);
      // A failed write took its records back; a later save already holds
      // the changes they describe: they are done with either way (kept, the
      // saver would retry them for ever on a failing disk).
      if (!written && !group.records.empty())
        files_->records_written = std::max(files_->records_written, group.records.back().seq);
      forget_written_records();
    }
    return settle_saved(files_->durable);
  }
  return settle_failed(written.error());
}

Ledger::Result Ledger::replace_state(json::Value value) {
  return unless_out_of_memory([&]() -> Result {
    auto incoming = LedgerState::from_json(value);
    if (!incoming) return std::unexpected(LedgerError::serialization(incoming.error()));
    return replace_state(std::move(*incoming));
  });
}

Ledger::Result Ledger::replace_state(LedgerState incoming) {
  LedgerState previous = std::exchange(state_, std::move(incoming));
  changed();
  // Genesis on the state received may find no memory half-way: the previous
  // state then comes back whole, as after a failed save.
  auto saved = unless_out_of_memory([&] {
    ensure_genesis();
    make_settle_room();
  });
  if (saved) saved = save();
  if (!saved) {
    state_ = std::move(previous);
    changed();
    return saved;
  }
  // Changes still pending were made to the state just replaced: they end here
  // as if saved a moment before the replacement.
  (void)settle_saved(files_->durable);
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

}  // namespace tolvex::ledger
