/*
 * Issues and checks six-digit one-time codes keyed by a trimmed, lower-cased target.
 * create_otp_challenge stores only the code's SHA-256 digest, both as the target's current
 * challenge and in a capped history of live challenges. verify_otp accepts a typed code that
 * matches the current challenge or any history entry. On a refusal, it raises the failure count on
 * all of the target's records, and reaching the cap on the current record erases both.
 */
#include <chrono>

#include "common/crypto.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "ledger/edit.hpp"

namespace tolvex::ledger {
namespace {

constexpr auto kValidity = std::chrono::seconds(600);
constexpr std::uint32_t kMaxFailedAttempts = 5;
constexpr std::size_t kHistoryLimit = 5;

std::string normalised_target(std::string_view target) { return common::to_lower(common::trim(target)); }

// 100000 + (the UUID's 128-bit value mod 900000), always six digits.
std::string new_code() {
  std::string hex = common::uuid_v4_simple();
  std::uint64_t x = 0;
  // Folds the hex digits left to right. Taking the remainder at each step keeps x below 900000, so
  // x * 16 + 15 cannot overflow, and the end value equals the whole number mod 900000. Example:
  // "1f" gives 1, then 31, so the code is "100031".
  for (char c : hex) {
    unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
    x = (x * 16 + d) % 900000;
  }
  return std::to_string(100000 + x);
}

// Expiry must be strictly later than now. The non-empty test means a challenge whose code_hash was
// blanked to "" can never be accepted, whatever is typed.
bool usable(const OtpChallengeRecord& c, std::string_view digest, common::UtcTime now) {
  return c.expires_at > now && !c.code_hash.empty() && common::constant_time_equals(c.code_hash, digest) &&
         c.failed_attempts < kMaxFailedAttempts;
}

}  // namespace

std::expected<std::string, LedgerError> Ledger::create_otp_challenge(std::string_view target,
                                                                     std::string_view purpose) {
  return unless_out_of_memory([&]() -> std::expected<std::string, LedgerError> {
    std::string key = normalised_target(target);
    // A target of only spaces trims to empty and is refused before any code is made.
    if (key.empty()) return std::unexpected(LedgerError::invariant("OTP target is empty"));
    if (auto long_text = check_lengths({{"OTP target", key, kEmailBytes}, {"Purpose", purpose, kNameBytes}});
        !long_text)
      return std::unexpected(long_text.error());
    std::string code = new_code();
    const UtcTime now = common::utc_now();
    OtpChallengeRecord record{key, common::sha256_hex(code), std::string(purpose), now + kValidity, 0};

    Edit edit(state_);
    auto& history = edit.entry(&LedgerState::otp_history, key);
    // Expired entries go first, so the cap of five counts only live challenges.
    std::erase_if(history, [&](const OtpChallengeRecord& c) { return c.expires_at <= now; });
    // Tested before the push: with five live entries the push makes six, and erasing the front
    // keeps the newest five.
    bool full = history.size() >= kHistoryLimit;
    // Copied here before the move below, which replaces any earlier current challenge for this
    // target.
    history.push_back(record);
    if (full) history.erase(history.begin());
    edit.entry(&LedgerState::otp_challenges, key) = std::move(record);
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return code;
  });
}

std::expected<bool, LedgerError> Ledger::verify_otp(std::string_view target, std::string_view code) {
  return unless_out_of_memory([&]() -> std::expected<bool, LedgerError> {
    std::string key = normalised_target(target);
    std::string_view typed = common::trim(code);
    // An empty target or code is refused without touching any record, so it costs no attempt.
    if (key.empty() || typed.empty()) return false;
    const std::string digest = common::sha256_hex(typed);
    const UtcTime now = common::utc_now();

    auto current = state_.otp_challenges.find(key);
    auto history = state_.otp_history.find(key);
    const bool has_current = current != state_.otp_challenges.end();
    const bool has_history = history != state_.otp_history.end();

    auto forget_target = [&](Edit& edit) {
      edit.erase(&LedgerState::otp_challenges, key);
      edit.erase(&LedgerState::otp_history, key);
    };

    if (has_current && current->second.failed_attempts >= kMaxFailedAttempts) {
      Edit edit(state_);
      forget_target(edit);
      keep(edit);  // locked out either way; memory keeps the lock
      return false;
    }

    // History is tried only when the current challenge fails, so an older live code still works
    // after a newer one was issued.
    bool accepted = has_current && usable(current->second, digest, now);
    if (!accepted && has_history)
      for (const auto& c : history->second)
        if (usable(c, digest, now)) {
          accepted = true;
          break;
        }

    Edit edit(state_);
    if (accepted) {
      forget_target(edit);
      if (key.find('@') != std::string::npos) edit.entry(&LedgerState::verified_emails, key) = true;
      if (auto c = commit(edit); !c) return std::unexpected(c.error());
      return true;
    }

    bool lock = false;
    if (has_current) {
      auto& c = edit.entry(&LedgerState::otp_challenges, key);
      // Counts stop at UINT32_MAX instead of wrapping to zero. Example: a count of 4 becomes 5,
      // which reaches the cap and erases the target.
      if (c.failed_attempts < UINT32_MAX) ++c.failed_attempts;
      lock = c.failed_attempts >= kMaxFailedAttempts;
    }
    // History entries are raised too, so an older code also stops matching after five misses.
    if (has_history)
      for (auto& c : edit.entry(&LedgerState::otp_history, key))
        if (c.failed_attempts < UINT32_MAX) ++c.failed_attempts;
    if (lock) forget_target(edit);
    // A refusal stands even when its save fails: the raised counts stay in
    // memory, so a failing disk never buys extra guesses.
    keep(edit);
    return false;
  });
}

}  // namespace tolvex::ledger
