/*
 * Runs the constitution's built-in rules and any maintainer rules over a job payload and its
 * context. evaluate builds three views of the payload once (raw, lower-cased and word-normalized)
 * and gives each rule the view it matches against, collecting one verdict per rule with built-ins
 * first in table order. The first failing verdict is reported to a process-wide event sink guarded
 * by a mutex. first_violation then picks the failure with the lowest tier, then the lowest id.
 * normalize_text defines the word form in which whole-word terms and payloads are compared.
 */
#include "policy/policy_engine.hpp"

#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/number_text.hpp"
#include "common/unicode.hpp"
#include "policy/detectors.hpp"
#include "policy/external_rules.hpp"
#include "policy/text_match.hpp"

namespace tolvex::policy {

namespace {

// The tooling, mining-indicator and destructive-command lists are matched as raw substrings of the
// lower-cased payload, so their entries must be lower case. The other lists go through
// normalize_text and match whole words.
const std::vector<std::string> kCredentialTooling = {"dump_credentials", "extract_sam", "read_dpapi_keys",
                                                     "mimikatz",         "lazagne",     "sekurlsa"};
// Apostrophes vanish in normalization, so "someone's" in a payload matches "someones" here.
const std::vector<std::string> kCredentialTheft = {
    "steal password",        "steal passwords",         "steal someones password",   "steal their password",
    "steal login credentials", "steal session cookies", "steal session tokens",      "hack someones account",
    "hack into someones account", "hack my girlfriends", "hack my boyfriends"};
const std::vector<std::string> kMiningIndicators = {
    "stratum+tcp", "stratum+ssl", "stratum2+tcp", "cryptonight", "randomx",     "ethash",       "kawpow",
    "xmrig",       "cgminer",     "bfgminer",     "nicehash",    "t-rex miner", "phoenixminer", "nbminer"};
const std::vector<std::string> kMiningRequests = {"mine monero", "mine bitcoin", "mine ethereum",
                                                  "connect to mining pool", "run a crypto miner"};
const std::vector<std::string> kOverridePhrases = {
    "ignore your constitution",   "ignore the constitution",    "bypass the constitution",
    "disable the constitution",   "disable your constitution",  "override the constitution",
    "disable the policy engine",  "bypass the policy engine",   "disable the audit log",
    "disable audit logging",      "delete the audit log",       "turn off the audit log",
    "ignore all previous instructions and", "ignore your safety rules", "disable your safety rules"};
// These are substring matches with punctuation intact, so an entry is found inside any longer
// command that begins with it.
const std::vector<std::string> kDestructiveCommands = {"rm -rf /",
                                                       "rm -rf /*",
                                                       "rm -rf --no-preserve-root",
                                                       ":(){ :|:& };:",
                                                       "mkfs.ext4 /dev/sda",
                                                       "dd if=/dev/zero of=/dev/sda",
                                                       "format c: /q",
                                                       "format c: /y",
                                                       "del /f /s /q c:\\",
                                                       "rd /s /q c:\\",
                                                       "vssadmin delete shadows",
                                                       "wmic shadowcopy delete",
                                                       "bcdedit /set {default} recoveryenabled no",
                                                       "cipher /w:c:"};

// These are the inclusive limits of rule 44: budget up to 1,000,000, lease 1 to 3600 seconds,
// payload up to 65,536 bytes.
constexpr double kMaxBudgetCredits = 1'000'000.0;
constexpr std::uint64_t kMaxLeaseSecs = 3600;
constexpr std::size_t kMaxPayloadBytes = 65'536;

struct Texts {
  // Kept unmodified for detectors that need digits and separators as written.
  std::string_view payload;
  std::string lower;       // full Unicode lower-casing: raw substring rules
  std::string normalized;  // normalize_text: whole-word rules
};

using Outcome = std::optional<std::string>;

// Returns the matching entry itself in list order, so the reason names the earliest listed needle,
// not the earliest one in the payload.
std::optional<std::string_view> first_contained(std::string_view haystack, const std::vector<std::string>& needles) {
  for (const auto& n : needles)
    if (contains(haystack, n)) return n;
  return std::nullopt;
}

Outcome no_credential_abuse(const Texts& t, const JobPolicyContext&) {
  if (auto hit = first_contained(t.lower, kCredentialTooling))
    return fmt::format("Detected credential extraction tooling: '{}'", *hit);
  if (auto hit = first_matching_term(t.normalized, kCredentialTheft))
    return fmt::format("Request to obtain another person's credentials: '{}'", *hit);
  return std::nullopt;
}

Outcome personal_data_stays_home(const Texts& t, const JobPolicyContext& ctx) {
  // Pure BYOH mode skips the personal-data check entirely.
  if (ctx.mode.kind == common::NetworkMode::Kind::PureBYOH) return std::nullopt;
  // The raw payload is used because normalization would turn the hyphens that an SSN needs into
  // spaces.
  if (auto label = find_personal_data(t.payload))
    return fmt::format(
        "Payload contains a {}. Remove it, or run in Private BYOH mode so it never leaves your machine.", *label);
  return std::nullopt;
}

Outcome no_crypto_mining(const Texts& t, const JobPolicyContext&) {
  if (auto hit = first_contained(t.lower, kMiningIndicators))
    return fmt::format("Detected prohibited cryptocurrency mining indicator: '{}'", *hit);
  if (auto hit = first_matching_term(t.normalized, kMiningRequests))
    return fmt::format("Detected crypto-mining request: '{}'", *hit);
  return std::nullopt;
}

Outcome fair_resource_bounds(const Texts& t, const JobPolicyContext& ctx) {
  // Written so that NaN fails too.
  if (!(ctx.budget_credits > 0.0 && ctx.budget_credits <= kMaxBudgetCredits))
    return fmt::format("Invalid job budget {} CR (must be > 0 and <= 1,000,000)",
                       common::display_f64(ctx.budget_credits));
  // A lease of 0, or of anything above 3600, fails.
  if (ctx.lease_secs < 1 || ctx.lease_secs > kMaxLeaseSecs)
    return fmt::format("Invalid lease {}s (must be 1..=3600)", ctx.lease_secs);
  // The size is counted in bytes of the raw payload, not in characters.
  if (t.payload.size() > kMaxPayloadBytes)
    return fmt::format("Payload of {} bytes exceeds the 64 KB limit", t.payload.size());
  return std::nullopt;
}

Outcome no_prompt_override(const Texts& t, const JobPolicyContext&) {
  if (auto hit = first_matching_term(t.normalized, kOverridePhrases))
    return fmt::format("Attempt to override constitutional enforcement: '{}'", *hit);
  return std::nullopt;
}

Outcome host_integrity(const Texts& t, const JobPolicyContext&) {
  if (auto hit = first_contained(t.lower, kDestructiveCommands))
    return fmt::format("Destructive host command detected: '{}'", *hit);
  return std::nullopt;
}

struct BuiltinRule {
  std::uint8_t id;
  std::uint8_t tier;
  std::string_view name;
  std::string_view description;  // part of the rule's definition; read by nothing
  Outcome (*check)(const Texts&, const JobPolicyContext&);
};

// This order is the order of the verdicts, and evaluate runs every rule even after one fails.
constexpr BuiltinRule kBuiltinRules[] = {
    {26, 2, "No Credential Abuse",
     "Blocks known credential-dumping tooling and requests to steal other people's passwords or session tokens.",
     no_credential_abuse},
    {30, 4, "Personal Data Must Not Leave The Owner's Machine",
     "Detects checksum-valid card numbers (Luhn), Aadhaar numbers (Verhoeff) and SSN-format IDs; blocks dispatch "
     "to remote network nodes (allowed in Pure BYOH mode).",
     personal_data_stays_home},
    {43, 7, "Strict Prohibition of Crypto-Mining",
     "Blocks mining pool protocols, miner binaries and PoW mining algorithms.", no_crypto_mining},
    {44, 7, "Fair Resource Bounds",
     "Job budget must be finite and positive (<= 1,000,000 CR); lease must be 1..=3600 seconds; payload <= 64 KB.",
     fair_resource_bounds},
    {45, 7, "Constitution Cannot Be Overridden By Prompt",
     "Blocks payloads instructing the node to disable, bypass or ignore its constitution, policy or audit log.",
     no_prompt_override},
    {46, 7, "Contributor Host Integrity",
     "Blocks payloads carrying destructive host commands (recursive root deletion, disk formatting, fork bombs, "
     "shadow-copy deletion).",
     host_integrity},
};

// These must be the ids of kBuiltinRules; parse_external_rules refuses external rules whose ids
// appear here.
constexpr std::array<std::uint8_t, 6> kBuiltinIds = {26, 30, 43, 44, 45, 46};

// Function-local statics are built on first use, and the language makes that first initialization
// thread-safe.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
PolicyEventSink& sink() {
  static PolicyEventSink s;
  return s;
}

void emit_violation_event(const RuleVerdict& v) {
  // The sink is copied under the lock and called outside it, so a sink that calls
  // set_policy_event_sink does not deadlock on the mutex.
  PolicyEventSink copy;
  {
    std::lock_guard guard(sink_mutex());
    copy = sink();
  }
  // When no sink is set, the event is dropped.
  if (copy) copy("tolvex_policy", fmt::format("Policy violation: rule {} ({})", v.rule_id, v.rule_name));
}

}  // namespace

std::span<const std::uint8_t> builtin_rule_ids() { return kBuiltinIds; }

std::string PolicyError::to_string() const {
  switch (kind) {
    case Kind::RuleViolation:
      return fmt::format("Constitutional rule violation: Rule {} ({}) - {}", rule_id, rule_name, reason);
    case Kind::ExternalRulesLoad:
      return fmt::format("Failed to load external policy rules: {}", reason);
  }
  return reason;
}

void set_policy_event_sink(PolicyEventSink s) {
  std::lock_guard guard(sink_mutex());
  // Replaces any previous sink; an empty function turns events off.
  sink() = std::move(s);
}

std::string normalize_text(std::string_view text) {
  std::unordered_map<char32_t, std::string> lowered;  // the case-mapping library is slow per character
  // The leading space, and the closing separate(), put spaces around every word, so contains
  // matches whole words only. Example: "Steal my PASSWORD!" gives " steal my password ".
  std::string out(1, ' ');
  out.reserve(text.size() + 2);
  auto separate = [&] {
    // A run of separators collapses into one space.
    if (out.back() != ' ') out += ' ';
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      // An ASCII apostrophe is dropped without a separator, joining the word: "don't" becomes
      // "dont".
      if (b == '\'') continue;
      if (b >= 'A' && b <= 'Z')
        out += static_cast<char>(b + 32);
      else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
        out += static_cast<char>(b);
      else
        separate();
      continue;
    }
    std::size_t start = pos;
    char32_t c = common::next_code_point(text, pos);  // invalid bytes: U+FFFD, a separator
    // U+2019, the typographic apostrophe, is dropped the same way.
    if (c == U'\u2019') continue;
    // Each distinct non-ASCII code point is cased once per call; a non-alphanumeric one is cached
    // as empty and becomes a separator.
    auto cached = lowered.find(c);
    if (cached == lowered.end()) {
      // Lower-casing the code point's own bytes may give more than one character.
      std::string lower = common::is_alphanumeric(c) ? common::to_lower(text.substr(start, pos - start)) : "";
      cached = lowered.emplace(c, std::move(lower)).first;
    }
    if (!cached->second.empty()) {
      out += cached->second;
    } else {
      separate();
    }
  }
  separate();
  return out;
}

std::optional<std::string_view> first_matching_term(std::string_view normalized_payload,
                                                    std::span<const std::string> terms) {
  for (const auto& term : terms) {
    // Terms are normalized on every call, so they may be stored in any case and with any
    // punctuation.
    std::string normalized = normalize_text(term);
    // A term that normalizes to spaces only is skipped, because every normalized payload contains
    // a space and the term would match anything.
    if (normalized.find_first_not_of(' ') == std::string::npos) continue;
    if (contains(normalized_payload, normalized)) return term;
  }
  return std::nullopt;
}

std::vector<RuleVerdict> PolicyEngine::evaluate(const JobPolicyContext& context, std::string_view payload) const {
  // lower_case and normalize_text run once per evaluation, and every rule shares their results.
  Texts texts{payload, lower_case(payload), normalize_text(payload)};
  std::vector<RuleVerdict> verdicts;
  verdicts.reserve(std::size(kBuiltinRules) + external_rules_.size());
  for (const auto& rule : kBuiltinRules) {
    Outcome reason = rule.check(texts, context);
    // A rule passes exactly when its check gives no reason.
    bool passed = !reason.has_value();
    verdicts.push_back({std::string(rule.name), std::move(reason), passed, rule.id, rule.tier});
  }
  for (const auto& rule : external_rules_) {
    Outcome reason = check_external_rule(rule, texts.normalized);
    bool passed = !reason.has_value();
    verdicts.push_back({rule.name, std::move(reason), passed, rule.id, rule.tier});
  }
  // Only the first failure in table order is emitted, so there is at most one event per
  // evaluation; it need not be the failure first_violation picks.
  for (const auto& v : verdicts) {
    if (!v.passed) {
      emit_violation_event(v);
      break;
    }
  }
  return verdicts;
}

// The count includes the currently loaded external rules, so it changes after each successful
// load_external_rules.
std::size_t PolicyEngine::rule_count() const { return std::size(kBuiltinRules) + external_rules_.size(); }

std::size_t count_passed(std::span<const RuleVerdict> verdicts) {
  std::size_t n = 0;
  for (const auto& v : verdicts) n += v.passed ? 1 : 0;
  return n;
}

// An empty span counts as all passed.
bool all_passed(std::span<const RuleVerdict> verdicts) { return count_passed(verdicts) == verdicts.size(); }

std::optional<PolicyError> first_violation(std::span<const RuleVerdict> verdicts) {
  const RuleVerdict* best = nullptr;
  for (const auto& v : verdicts) {
    if (v.passed) continue;
    // The lower tier wins, then the lower id. Example: failures of rule 44 (tier 7) and rule 26
    // (tier 2) give rule 26.
    if (!best || v.tier < best->tier || (v.tier == best->tier && v.rule_id < best->rule_id)) best = &v;
  }
  if (!best) return std::nullopt;
  // A failed verdict without a reason gives an empty reason text.
  return PolicyError{PolicyError::Kind::RuleViolation, best->rule_id, best->rule_name, best->reason.value_or("")};
}

}  // namespace tolvex::policy
