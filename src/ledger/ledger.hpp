// The credit ledger: the whole `LedgerState` in memory, saved whole after
// changes, with a journal line per transaction.
//
// Threading: a Ledger has no lock of its own. The node keeps it in a
// SharedLedger (ledger/shared_ledger.hpp) and every call runs while the caller
// holds that lock; only write_group_save may run without it.
//
// Commit order of every changing operation:
//   1. checks and look-ups (a refusal returns its error, nothing changed);
//   2. build the transaction records;
//   3. append their journal lines (a failure returns IoError, nothing changed;
//      lines already written stay, the journal is never read);
//   4. apply the change in memory and append the records to `transactions`;
//   5. make it durable: sync the journal, then save the whole state (temporary
//      file, fdatasync, rename, directory fsync).
// Memory: an operation that finds none (std::bad_alloc) in steps 1-4 returns
// IoError ENOMEM ("Cannot allocate memory") with the state as it was before
// it: whatever it had applied is taken back (every changing operation runs
// inside one boundary that answers so, unless_out_of_memory in edit.hpp). Step 4 ends with the change
// handed to the queue of pending changes, which takes no memory; nothing after
// it does either, so a change is never reported failed once it is applied and
// saved. A failed save of step 5 reports ENOMEM as any failed save does.
// Each change gets a number, in the order the changes were applied. By default
// step 5 runs inside the operation: when the save fails, the change is rolled
// back and the save's error returned, so the caller never sees a change that
// is not on disk. With deferred saves (set_deferred_saves) the operation
// returns after step 4 and one later save covers every change made since the
// last one (group commit, driven by SharedLedger): when it succeeds the
// changes are durable in order; when it fails, every change not yet durable is
// rolled back, newest first, and all their waiters get the save's error.
// Reading operations change nothing and do not save.
//
// Files: the ledger file, its temporary twin (extension "tmp") and the journal
// (extension "wal"), all 0600.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/file_system.hpp"
#include "ledger/ledger_error.hpp"
#include "ledger/records.hpp"

namespace tolvex::ledger {


class Edit;
struct PendingChange;
}  // namespace tolvex::ledger
namespace tolvex::common {
struct NetworkMode;
}
namespace tolvex::ledger {

// A record describing one change, kept in another file (the node's audit log):
// it must be on disk whenever its change is, and never when it is not.
struct ChangeRecord {
  std::uint64_t change = 0;  // the number of the change it describes
  std::uint64_t seq = 0;     // order of attachment (1, 2, ...): which records a save already wrote
  std::string event_type;
  std::string actor;
  json::Value details;
};

// Where a ledger's change records go (set with Ledger::set_change_log).
class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // Writes `records` (oldest first) and makes them durable, then calls
  // `replace_ledger`, which makes the new ledger file durable. When either
  // fails, the records are taken back before the error is returned. `on_disk`
  // is the SHA-256 (hex) of the ledger file being replaced: kept beside the
  // records until the save is over, it lets the next start-up tell whether a
  // crash in between left the old ledger in place, and so whether the records
  // describe changes that never reached the disk. `replace_ledger` throws
  // nothing; save_with may fail for memory (LedgerError::io(ENOMEM)) only
  // before it writes anything, and once the ledger file is replaced it
  // succeeds.
  virtual std::expected<void, LedgerError> save_with(const std::vector<ChangeRecord>& records,
                                                     std::string_view on_disk,
                                                     const std::function<std::expected<void, LedgerError>()>&
                                                         replace_ledger) = 0;
};

// The fixed credentials of one authority account. Only non-secret values: the
// SHA-256 hex of the secret handle and the Ed25519 public key (64 hex each).
struct Authority {
  std::string role_label;  // "Founder", "Manager", "Monitor", "Auditor"
  std::string account_id;  // "1orbwarden", ...
  std::string handle_digest;
  std::string public_key;
};

// The built-in authorities in sign-in order: Founder, Manager, Monitor, Auditor.
const std::vector<Authority>& builtin_authorities();

struct LedgerOptions {
  std::vector<Authority> authorities = builtin_authorities();
  // Null means the real file system.
  std::shared_ptr<LedgerFileSystem> file_system;
};

// The fields of a new account (Ledger::create_account); none is trimmed or checked.
struct NewAccount {
  std::string account_id;
  std::optional<std::string> password_hash;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> mobile;
  std::string role = AccountRecord::default_role();
  std::optional<std::string> upi_id;
  std::optional<std::string> paypal_id;
};

struct MobileCooldownStatus {
  bool eligible = true;
  std::optional<std::int64_t> days_remaining;  // present exactly when not eligible
  bool operator==(const MobileCooldownStatus&) const = default;
};

struct MobileGrantResult {
  double grant = 0.0;
  // "Mobile cooldown active: {} days remaining before Welcome Grant can be claimed again."
  std::optional<std::string> notice;
};

// The balances of the five reserved accounts; a missing account counts 0.
using ReserveBalances = std::map<std::string, double>;

struct DormantSweepResult {
  std::uint64_t accounts_swept = 0;
  double total_reclaimed = 0.0;
};

struct OfferClaimResult {
  double credits = 0.0;
  OfferClaimLogRecord claim_log;
};

struct OffersAndClaimLogs {
  std::vector<NetworkOfferRecord> offers;
  std::vector<OfferClaimLogRecord> claim_logs;
};

// The welcome grant for a ledger holding `account_count` accounts: 1000 halved
// per full 10^9 accounts, never below 1.
double welcome_grant_amount(std::uint64_t account_count);

// True for "Founder", "Manager", "Auditor" and "Monitor".
bool is_authority_role(std::string_view role);

// Ids a registration must refuse: the demonstration ids and anything under
// "reserve:", "account:", "system:" or "blackhole:".
bool is_reserved_account_id(std::string_view id);

class Ledger {
 public:
  using Result = std::expected<void, LedgerError>;

  // Opens the ledger file (journal: same path with extension "wal"): reads it
  // when it exists and holds more than white space, runs genesis and saves.
  // A file that cannot be read or parsed is an error and is left untouched.
  static std::expected<Ledger, LedgerError> open(const std::filesystem::path& ledger_file);
  static std::expected<Ledger, LedgerError> open(const std::filesystem::path& ledger_file, LedgerOptions options);

  // A ledger without files: save and journal succeed and write nothing. Genesis
  // is not run.
  explicit Ledger(LedgerState state = {}, LedgerOptions options = {});

  Ledger(Ledger&&) noexcept;
  Ledger& operator=(Ledger&&) noexcept;
  ~Ledger();

  const LedgerState& state() const { return state_; }
  // Direct access for tests and tools; nothing is saved until the next save.
  LedgerState& state_for_tests() {
    changed();
    return state_;
  }

  // ---- store ----
  // Writes the whole state now (after syncing the journal), whatever is
  // pending; changes waiting for a group save become durable with it.
  Result save() const;
  // Appends the record's journal line; it becomes durable with the next save.
  // A line never follows a torn one: an append that fails half-way is cut
  // back, and when that fails too (or the journal ends in a torn line from an
  // earlier run) the next line starts with a line break.
  Result append_journal(const TransactionRecord& tx) const;

  // The version of the state: it grows with every change to it (a change
  // applied, rolled back or replaced, genesis, access for tests), so two
  // readings of one version are the same state. Read without the lock.
  std::uint64_t version() const { return files_->version.load(std::memory_order_acquire); }

  // ---- grouped commits ----
  // The number of the last change applied (0 before any).
  std::uint64_t last_change() const { return applied_; }
  // While on, changing operations return once their change is applied in
  // memory (step 4) and leave the save to a group save.
  void set_deferred_saves(bool on) {
    deferred_ = on;
    deferred_from_ = applied_;
  }
  bool saves_deferred() const { return deferred_; }
  // True while some applied change is not durable yet, or a record attached
  // after its change's group save took its records is not written yet.
  bool has_unsaved_changes() const;
  // Runs `fn` once every change applied so far is durable (now, when none is
  // pending); never runs it when they are rolled back. Callbacks run in the
  // order of their changes, with the caller's lock held.
  void after_saved(std::function<void()> fn);
  // Calls `done` once change `number` is durable (success) or rolled back
  // (the save's error). Numbers must be given in increasing order. Takes no
  // memory after make_answer_room.
  void when_saved(std::uint64_t number, std::function<void(Result)> done);
  // Makes room for one more when_saved; may throw std::bad_alloc.
  void make_answer_room();
  // Takes back every change applied after change `since` that no save holds
  // yet, newest first, with their records and after-save callbacks, as a
  // failed save does (a refusal that must stand stays): for a caller that
  // could not finish a grouped change and reports it failed. No one may wait
  // on these changes yet (when_saved). Takes no memory.
  void take_back_since(std::uint64_t since) noexcept;
  // A group save in three steps: begin (lock held) takes the text of the
  // whole state; write (no lock needed) syncs the journal and replaces the
  // file unless a later save already holds these changes; end (lock held)
  // settles the changes it covered. None of them throws. Whatever can fail
  // for memory is done before the file is replaced: a change is failed only
  // while it can still be taken back whole, and once a save holds it, it
  // stands whatever fails after.
  // Records that describe the changes up to `through`, oldest first.
  struct GroupSave {
    std::uint64_t through = 0;
    std::string text;
    std::vector<ChangeRecord> records;
    Result made;  // an error when the text could not be made (no memory): the write then fails with it
  };
  GroupSave begin_group_save();
  Result write_group_save(const GroupSave& group) const;
  // False when changes a save holds could not be answered yet (no memory to
  // take them out of the queue): they stay pending, and a later group save,
  // which finds nothing new to write, answers them.
  bool end_group_save(GroupSave group, const Result& written);
  // From now on each change's records (record_change) are written to `log`
  // with the save that holds the change, before the ledger file is replaced.
  Result set_change_log(std::shared_ptr<ChangeLog> log);
  // Attaches a record to the newest change applied since saves were deferred
  // (the body of a grouped change), to be written with the save that holds
  // it. False, and nothing kept, when no change was applied since, or when
  // saves are not deferred: each change is then saved before its call
  // returns, and a record attached after it would miss that save. Throws
  // std::bad_alloc, and keeps nothing, when there is no memory for it: the
  // grouped change then fails whole (SharedLedger::change takes it back), so
  // a change is never saved without its record. after_saved is the same.
  bool record_change(std::string event_type, std::string actor, json::Value details);
  // Installs a state received from the seed, runs genesis and saves. A value
  // that does not read, or a failed save, leaves the ledger as it was.
  Result replace_state(json::Value value);
  // Same with a state already read (LedgerState::from_sync_reply).
  Result replace_state(LedgerState incoming);
  // The state for the sync route: every "password_hash" null and every
  // "code_hash" empty (no credential material leaves the node); null if the
  // conversion fails.
  // Its compact text, byte for byte, is what LedgerState::write_without_credentials
  // writes straight from the records.
  json::Value state_to_value() const;

  // ---- genesis ----
  // System and authority accounts, reserve floors, demonstration purge,
  // authority balances zeroed, the three genesis transactions. Never fails,
  // never saves.
  void ensure_genesis();

  // ---- accounts ----
  // Returns the welcome grant credited (0 without a grant).
  std::expected<double, LedgerError> create_account(const NewAccount& account, bool with_grant);
  std::expected<double, LedgerError> register_contributor(std::string_view account_id, bool with_grant);
  std::optional<AccountRecord> get_account(std::string_view account_id) const;
  std::vector<AccountRecord> list_accounts() const;
  Result update_profile(std::string_view account_id, std::optional<std::string> first_name,
                        std::optional<std::string> upi_id, std::optional<std::string> paypal_id);
  MobileCooldownStatus mobile_cooldown_status(std::string_view mobile) const;
  std::expected<MobileGrantResult, LedgerError> claim_mobile_welcome_grant(std::string_view account_id,
                                                                          std::string_view mobile);
  // Days above 4294967295 are refused.
  Result set_mobile_cooldown_days(std::uint64_t days);

  // ---- sign-in and passwords ----
  // Authority sign-in by handle or public key with a recovery credential, or a
  // user by id or e-mail with a password. A successful sign-in renews the
  // account's last_active_at (and replaces an old-form password hash) as one
  // change, and still succeeds when the save of that change fails: the change
  // is then rolled back. With deferred saves the returned record holds the
  // change, and a record attached to it (record_change) describes it.
  std::expected<AccountRecord, LedgerError> authenticate(std::string_view identifier, std::string_view credential);
  Result change_password(std::string_view account_id, std::string_view current_password,
                         std::string_view new_password);
  // Returns the id of the account reset. The caller must have verified a
  // one-time code for the address first (or use reset_password_with_code).
  std::expected<std::string, LedgerError> reset_password_by_email(std::string_view email,
                                                                  std::string_view new_password);
  // Checks `code` for the address with verify_otp (a wrong code counts as a
  // failed attempt) and resets the password only when it is accepted; else
  // AuthFailed "Password recovery requires a verified one-time code".
  std::expected<std::string, LedgerError> reset_password_with_code(std::string_view email, std::string_view code,
                                                                   std::string_view new_password);

  // ---- one-time codes ----
  // Issues a six-digit code for the trimmed, lower-cased target; only its
  // SHA-256 digest is stored, valid for 600 s.
  std::expected<std::string, LedgerError> create_otp_challenge(std::string_view target, std::string_view purpose);
  // True when the code matches the target's current challenge or one of its
  // recent ones; every refusal is false. Five wrong codes lock the target out.
  // A failed save after a refusal is ignored (the raised counts stay in memory).
  std::expected<bool, LedgerError> verify_otp(std::string_view target, std::string_view code);

  // ---- reserves, grants and loans ----
  ReserveBalances reserve_balances() const;
  std::vector<LoanTrancheRecord> list_loan_tranches() const;  // newest first
  std::vector<GrantRequestRecord> list_grant_requests() const;
  Result set_compute_charge_pct(double tolvex_compute_charge_pct);
  Result set_revenue_split(double network_ops_share_pct, double ai_dev_share_pct);
  std::expected<std::string, LedgerError> request_grant(double requested_credits, std::string_view purpose,
                                                        std::string_view requesting_authority);
  Result approve_grant_request(std::string_view request_id);
  Result deny_grant_request(std::string_view request_id);
  Result disburse_treasury_loan(std::string_view tranche_id, std::string_view purpose, double principal);
  Result withdraw_network_reserve(double amount);
  Result mint_liquidity_replica(std::string_view reason, double amount);
  Result burn_credits(std::string_view account_id, double amount, std::string_view reason);
  std::expected<DormantSweepResult, LedgerError> sweep_dormant_grants(std::int64_t threshold_days);

  // ---- compute settlement ----
  // Hybrid settles its own-machine part and then its mesh part; when either
  // part is refused neither is applied.
  Result settle_compute(std::string_view requester, std::string_view provider, const common::NetworkMode& mode,
                        double amount);
  std::expected<double, LedgerError> settle_daily_founder_royalty();

  // ---- transfers and donations ----
  Result transfer(std::string_view sender, std::string_view receiver, double amount);
  Result donate_to_reserve(std::string_view donor, std::string_view target_reserve, double amount);
  std::vector<TransactionRecord> transactions() const;
  std::vector<TransactionRecord> transactions_for_account(std::string_view account_id) const;

  // ---- credit market ----
  std::vector<MarketListingRecord> open_market_listings() const;
  std::expected<MarketListingRecord, LedgerError> create_sell_listing(std::string_view seller, double credits,
                                                                      double price_per_credit,
                                                                      std::string_view listing_type,
                                                                      std::optional<std::string> upi_id,
                                                                      std::optional<std::string> paypal_id);
  Result cancel_market_listing(std::string_view listing_id, std::string_view requester);
  Result buy_market_listing(std::string_view listing_id, std::string_view buyer, std::string_view payment_reference);

  // ---- network offers and feedback ----
  OffersAndClaimLogs offers_and_claim_logs() const;
  std::expected<NetworkOfferRecord, LedgerError> create_network_offer(std::string_view offer_kind,
                                                                      std::string_view title, double credits,
                                                                      double validity_hours,
                                                                      std::string_view repeat_interval,
                                                                      std::string_view target_filter);
  std::expected<OfferClaimResult, LedgerError> claim_network_offer(std::string_view offer_id,
                                                                   std::string_view claimant,
                                                                   std::string_view comment);
  std::expected<FeedbackRecord, LedgerError> submit_feedback(std::string_view account_id, std::string_view category,
                                                             std::string_view message,
                                                             std::optional<std::string> contact);
  std::vector<FeedbackRecord> feedback_entries() const;

 private:
  // Records `edit` as the next change; without deferred saves, saves it, or
  // rolls it back and returns the save's error. Throws std::bad_alloc only
  // before it takes the edit over (which then rolls back as it unwinds).
  Result commit(Edit& edit);
  // Disarms `edit` and moves it into the queue of pending changes as the
  // next change; only the room it makes first may throw (std::bad_alloc).
  void hand_over(Edit& edit, bool keep_on_failure);
  // Same, but a failed save keeps the change in memory (refusals that must
  // stand, such as a raised count of wrong codes).
  void keep(Edit& edit);
  // Saves now and settles every pending change the save covered.
  Result flush();
  // The state has changed (see version()).
  void changed() { files_->version.fetch_add(1, std::memory_order_acq_rel); }
  // Makes the room settle_saved takes the changes and waiters it answers out
  // into, before a save (it may throw std::bad_alloc).
  void make_settle_room();
  // The pending changes up to `through` are durable: run their callbacks and
  // answer their waiters. Never throws; false when it found no memory to
  // take them out of the queues, which then keep them for the next settle.
  bool settle_saved(std::uint64_t through);
  // A group save failed: settles the changes a save already holds, rolls
  // back every other pending change and answers its waiters with `error`.
  // Never throws; false as settle_saved.
  bool settle_failed(const LedgerError& error);
  Result write_document(std::string_view text, std::uint64_t through,
                        const std::vector<ChangeRecord>& records) const;
  // Drops the records a save has written (files_->writing held).
  void forget_written_records() const;
  // Journals every record, applies `apply`, appends the records and commits.
  template <class Apply>
  Result commit_transactions(const std::vector<TransactionRecord>& txs, Apply&& apply);
  // One part of a settlement: checks, then the change into `edit`; its records
  // go to `journal` (with whether their line is required) for the caller to write.
  using PendingLines = std::vector<std::pair<TransactionRecord, bool>>;
  Result settle_mesh(Edit& edit, PendingLines& journal, const std::string& requester, const std::string& provider,
                     double amount);
  Result settle_own_machine(Edit& edit, PendingLines& journal, const std::string& requester, double amount);

  LedgerState state_;
  std::optional<std::filesystem::path> ledger_path_;
  std::optional<std::filesystem::path> journal_path_;
  LedgerOptions options_;
  std::shared_ptr<LedgerFileSystem> fs_;
  mutable std::string save_buffer_;  // memory of the last saved text, reused by the next save
  std::string group_buffer_;         // the same for group saves

  // Changes applied but not yet durable, oldest first, and who waits for them.
  std::vector<PendingChange> pending_;
  mutable std::vector<ChangeRecord> unwritten_records_;  // not yet written, in attachment (seq) order
  std::uint64_t records_made_ = 0;                       // the last record's seq
  std::shared_ptr<ChangeLog> change_log_;
  using Waiter = std::pair<std::uint64_t, std::function<void(Result)>>;
  std::vector<Waiter> waiters_;
  // Room made before each save for settle_saved, so that answering the
  // changes a save holds takes no memory after the save.
  std::vector<PendingChange> settle_room_;
  std::vector<Waiter> answer_room_;
  std::uint64_t applied_ = 0;
  bool deferred_ = false;
  std::uint64_t deferred_from_ = 0;  // applied_ when saves were last deferred
  // Shared by every save, with or without the caller's lock.
  struct FileState {
    std::mutex writing;                      // one document write at a time
    std::atomic<std::uint64_t> durable{0};   // changes up to this number are on disk
    std::atomic<bool> journal_unsynced{false};
    // Where the journal's last whole line ends, when known (appends only,
    // with the caller's lock held).
    std::optional<std::uint64_t> journal_end;
    std::string on_disk_digest;  // SHA-256 of the saved ledger text, kept while a change log is set
    // Records up to this seq are written: a save that runs while a group save
    // is between its write and its end must not write the group's again.
    std::uint64_t records_written = 0;
    std::atomic<std::uint64_t> version{0};  // see version()
  };
  std::unique_ptr<FileState> files_;
};

}  // namespace tolvex::ledger

// The node holds its ledger in a SharedLedger; every user of the ledger gets
// that type with this header.
#include "ledger/shared_ledger.hpp"  // IWYU pragma: export
