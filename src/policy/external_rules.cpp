/*
 * Loads maintainer rules from a JSON file into PolicyEngine and evaluates one such rule against a
 * normalized payload. Loading reads the whole file with POSIX calls, requires valid UTF-8, decodes
 * a list of ExternalRule records and refuses the list if any id matches a built-in rule. Only a
 * fully accepted list replaces the engine's current rules. A rule then fails a payload through
 * whole-word matches of its trigger, intent and exempt terms.
 */
#include "policy/external_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "common/unicode.hpp"

namespace tolvex::policy {

// Only id, tier and name use json::field; the term lists and the reason use field_default.
TOLVEX_JSON_RECORD_IMPL(ExternalRule, "ExternalRule", json::field("id", &ExternalRule::id),
                        json::field("tier", &ExternalRule::tier), json::field("name", &ExternalRule::name),
                        json::field_default("trigger_terms", &ExternalRule::trigger_terms),
                        json::field_default("intent_terms", &ExternalRule::intent_terms),
                        json::field_default("exempt_terms", &ExternalRule::exempt_terms),
                        json::field_default("reason", &ExternalRule::reason))

namespace {

// Rule id 0 and an empty name, because a load error belongs to no rule.
PolicyError load_error(std::string cause) {
  return PolicyError{PolicyError::Kind::ExternalRulesLoad, 0, {}, std::move(cause)};
}

}  // namespace

std::expected<std::vector<ExternalRule>, PolicyError> parse_external_rules(std::string_view text) {
  auto rules = json::from_text<std::vector<ExternalRule>>(text);
  if (!rules) return std::unexpected(load_error(rules.error().to_string()));
  // A clash with any built-in id refuses the whole file, naming the first colliding id.
  auto builtin = builtin_rule_ids();
  for (const auto& rule : *rules) {
    if (std::find(builtin.begin(), builtin.end(), rule.id) != builtin.end())
      return std::unexpected(load_error(fmt::format("Rule id {} collides with a built-in rule", rule.id)));
  }
  return std::move(*rules);
}

std::expected<std::size_t, PolicyError> PolicyEngine::load_external_rules(const std::filesystem::path& file) {
  struct stat st {};
  // Any stat failure, not only a missing file, returns 0 and leaves the current rules in place.
  if (::stat(file.c_str(), &st) != 0) return 0;  // no file, no maintainer rules

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(load_error(std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close(), which may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(load_error(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked before parsing, so bad bytes give this message rather than a JSON error.
  if (!common::is_valid_utf8(text)) return std::unexpected(load_error("stream did not contain valid UTF-8"));

  auto rules = parse_external_rules(text);
  if (!rules) return std::unexpected(rules.error());
  // The rules are replaced only after every check succeeds; a failed load keeps the previous
  // rules.
  external_rules_ = std::move(*rules);
  return external_rules_.size();
}

std::optional<std::string> check_external_rule(const ExternalRule& rule, std::string_view normalized_payload) {
  // Trigger terms come first, and their matched term is the one the default reason quotes.
  auto trigger = first_matching_term(normalized_payload, rule.trigger_terms);
  if (!trigger) return std::nullopt;
  // An empty intent list requires no intent. An empty exempt list never exempts, because
  // first_matching_term finds nothing in it.
  if (!rule.intent_terms.empty() && !first_matching_term(normalized_payload, rule.intent_terms)) return std::nullopt;
  if (first_matching_term(normalized_payload, rule.exempt_terms)) return std::nullopt;
  if (!rule.reason.empty()) return rule.reason;
  // The term is quoted as written in the rule, not normalized. Example: a trigger "Foo Bar" found
  // with no reason gives "Matched restricted term 'Foo Bar'".
  return fmt::format("Matched restricted term '{}'", *trigger);
}

}  // namespace tolvex::policy
