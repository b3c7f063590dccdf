// Internal: a change to a LedgerState that can be undone. Every write goes
// through an Edit, which remembers the old value of each thing it touches the
// first time it touches it; rollback() restores them, newest first. Edits of
// changes applied one after another are rolled back newest change first.
//
// Memory: remembering takes memory (and may throw std::bad_alloc), rolling
// back takes none and throws nothing. An Edit made from the state is armed:
// destroyed while armed (an operation left early, by an exception that found
// no memory half-way through its change), it rolls back, so the state is as
// it was before the operation. Ledger::commit disarms it when it takes it
// over; from then on the pending change that holds it rolls it back when its
// save fails. A moved Edit (the one a pending change holds, and the one it
// came from) is never armed.
#pragma once

#include <cerrno>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/records.hpp"
#include "ledger/text_caps.hpp"

namespace tolvex::ledger {

class Edit {
 public:
  explicit Edit(LedgerState& state) : s_(&state), tx_count_(state.transactions.size()), armed_(true) {}
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;
  Edit(Edit&& other) noexcept
      : s_(other.s_),
        tx_count_(other.tx_count_),
        undo_(std::move(other.undo_)),
        seen_(std::move(other.seen_)),
        whole_seen_(std::move(other.whole_seen_)) {
    other.armed_ = false;
  }
  Edit& operator=(Edit&& other) noexcept {
    if (this != &other) {
      if (armed_) rollback();
      s_ = other.s_;
      tx_count_ = other.tx_count_;
      undo_ = std::move(other.undo_);
      seen_ = std::move(other.seen_);
      whole_seen_ = std::move(other.whole_seen_);
      other.armed_ = false;
    }
    return *this;
  }
  ~Edit() {
    if (armed_) rollback();
  }

  const LedgerState& state() const { return *s_; }

  // An existing account, remembered before its first change.
  AccountRecord& account(const std::string& id) {
    remember_entry(&LedgerState::accounts, id);
    return s_->accounts.at(id);
  }
  void put_account(AccountRecord a) {
    remember_entry(&LedgerState::accounts, a.account_id);
    std::string id = a.account_id;
    s_->accounts.insert_or_assign(std::move(id), std::move(a));
  }

  // One entry of a map field, remembered before its first change.
  template <class V>
  V& entry(std::map<std::string, V> LedgerState::*field, const std::string& key) {
    remember_entry(field, key);
    return (s_->*field)[key];
  }
  // The entry leaves the map whole (its node is kept), so that putting it
  // back takes no memory.
  template <class V>
  void erase(std::map<std::string, V> LedgerState::*field, const std::string& key) {
    using Node = typename std::map<std::string, V>::node_type;
    remember_entry(field, key);
    auto kept = std::make_shared<Node>();
    undo_.push_back([field, kept](LedgerState& s) {
      if (*kept) (s.*field).insert(std::move(*kept));
    });
    *kept = (s_->*field).extract(key);
  }

  // A whole field (lists, settings), remembered before its first change.
  template <class M>
  M& whole(M LedgerState::*field) {
    auto key = reinterpret_cast<const char*>(&(s_->*field));
    if (whole_seen_.insert(key).second)
      undo_.push_back([field, old = s_->*field](LedgerState& s) mutable { s.*field = std::move(old); });
    return s_->*field;
  }

  void push_transaction(TransactionRecord tx) { s_->transactions.push_back(std::move(tx)); }

  // Each undo step moves a remembered value back into an entry that exists,
  // erases an entry, or puts a kept node back: none takes memory.
  void rollback() noexcept {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)(*s_);
    undo_.clear();
    auto& txs = s_->transactions;
    if (txs.size() > tx_count_) txs.erase(txs.begin() + static_cast<std::ptrdiff_t>(tx_count_), txs.end());
    armed_ = false;
  }

  // The change is handed over (Ledger::commit): no longer rolled back when
  // this Edit is destroyed.
  void disarm() noexcept { armed_ = false; }

 private:
  template <class V>
  void remember_entry(std::map<std::string, V> LedgerState::*field, const std::string& key) {
    auto tag = reinterpret_cast<const char*>(&(s_->*field));
    if (!seen_.insert({tag, key}).second) return;
    auto& map = s_->*field;
    auto it = map.find(key);
    if (it == map.end()) {
      undo_.push_back([field, key](LedgerState& s) { (s.*field).erase(key); });
    } else {
      undo_.push_back([field, key, old = it->second](LedgerState& s) mutable {
        (s.*field).insert_or_assign(key, std::move(old));
      });
    }
  }

  LedgerState* s_;
  std::size_t tx_count_;
  std::vector<std::function<void(LedgerState&)>> undo_;
  std::set<std::pair<const char*, std::string>> seen_;
  std::set<const char*> whole_seen_;
  bool armed_ = false;
};

// A change applied in memory and not yet durable.
struct PendingChange {
  std::uint64_t number = 0;
  Edit edit;
  bool keep_on_failure = false;
  std::vector<std::function<void()>> after_saved;
};
// Handing a change over to the queue, and taking it out, take no memory once
// the queue has room.
static_assert(std::is_nothrow_move_constructible_v<PendingChange> && std::is_nothrow_move_assignable_v<PendingChange>);

template <class Apply>
Ledger::Result Ledger::commit_transactions(const std::vector<TransactionRecord>& txs, Apply&& apply) {
  for (const auto& tx : txs)
    if (auto j = append_journal(tx); !j) return j;
  Edit edit(state_);
  apply(edit);
  for (const auto& tx : txs) edit.push_transaction(tx);
  return commit(edit);
}

// Amount rules shared by the money-moving operations: no amount, balance or
// total may stop being finite, and some operations refuse negative amounts.
inline bool all_finite(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}
inline LedgerError not_finite() { return LedgerError::invariant("Amount must be a finite number"); }
// The one place a ledger operation, or a step of a save, that finds no memory
// is answered: `op` runs it, and a std::bad_alloc from anywhere in it becomes
// IoError ENOMEM ("Cannot allocate memory"). For an operation (its checks,
// records, journal lines and change: steps 1-4 of ledger.hpp) the exception
// has unwound its edit, which took back whatever it had applied, and nothing
// that runs after a change is handed over takes memory. A step of a save that
// finds none (the text of the state, say) fails the save as a disk that
// refused the write does: nothing is acknowledged, the changes roll back, and
// later saves go on. `op` returns the operation's std::expected result, or
// nothing (a step: success is then an empty Ledger::Result).
template <class Op>
auto unless_out_of_memory(Op&& op) {
  using Made = std::invoke_result_t<Op&>;
  using Answer = std::conditional_t<std::is_void_v<Made>, Ledger::Result, Made>;
  try {
    if constexpr (std::is_void_v<Made>) {
      op();
      return Answer{};
    } else {
      return op();
    }
  } catch (const std::bad_alloc&) {
    return Answer(std::unexpect, LedgerError::io(ENOMEM));
  }
}
inline LedgerError negative_amount() { return LedgerError::invariant("Amount cannot be negative"); }

// Refusing texts over their caps (text_caps.hpp).
struct StoredText {
  std::string_view field;  // as the refusal names it
  std::string_view text;
  std::size_t cap;
};
inline std::string_view text_of(const std::optional<std::string>& text) { return text ? *text : std::string_view(); }
// Refuses the first text longer than its cap: InvariantViolation "{field} is
// too long (at most {n} bytes)". Runs before anything is journalled.
inline Ledger::Result check_lengths(std::initializer_list<StoredText> texts) {
  for (const auto& t : texts)
    if (t.text.size() > t.cap)
      return std::unexpected(LedgerError::invariant(std::string(t.field) + " is too long (at most " +
                                                    std::to_string(t.cap) + " bytes)"));
  return {};
}

}  // namespace tolvex::ledger
