/*
 * Turns request inputs into typed values for handlers. Single-key JSON accessors read one member
 * by type, and the alias readers try keys in order through first_of with the same accessors. The
 * text parsers check the syntax themselves before converting, so partial or odd forms give
 * nothing. The client address comes from forwarding headers only for a loopback peer.
 * RequestThrottle keeps each key's last accepted time under a mutex, and request_throttle shares
 * one instance across the process.
 */
#include "server/fields.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "common/unicode.hpp"
#include "seed/seed_client.hpp"
#include "server/access.hpp"
#include "server/request_parser.hpp"

namespace tolvex::server {

std::optional<std::string> as_text(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::optional<double> as_f64(const json::Value* v) {
  if (v && v->is_number()) return v->as_double();
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  // A UInt is taken only up to the int64 maximum, so 2^63 gives nothing rather than wrapping
  // negative.
  if (v->kind() == json::Kind::Int) return v->as_int();
  if (v->kind() == json::Kind::UInt &&
      v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const json::Value* v) {
  // Only the UInt kind is read; every other kind gives nothing.
  if (v && v->kind() == json::Kind::UInt) return v->as_uint();
  return std::nullopt;
}

std::optional<std::string> query_value(const QueryMap& query, std::string_view key) {
  auto it = query.find(std::string(key));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

namespace {

// The return type is deduced from what `read` gives for a member lookup; the empty key inside
// decltype is never evaluated.
template <class Read>
auto first_of(const json::Value& body, Keys keys, Read read) -> decltype(read(json::member(body, ""))) {
  for (std::string_view key : keys)
    if (auto value = read(json::member(body, key))) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> body_text(const json::Value& body, Keys keys) { return first_of(body, keys, as_text); }
std::optional<double> body_f64(const json::Value& body, Keys keys) { return first_of(body, keys, as_f64); }
std::optional<std::int64_t> body_i64(const json::Value& body, Keys keys) { return first_of(body, keys, as_i64); }
std::optional<std::uint64_t> body_u64(const json::Value& body, Keys keys) { return first_of(body, keys, as_u64); }

std::optional<double> body_hours(const json::Value& body, std::string_view hours_key, std::string_view days_key) {
  if (auto hours = body_f64(body, hours_key)) return hours;
  if (auto days = body_f64(body, days_key)) return *days * 24.0;
  return std::nullopt;
}

std::optional<std::string> query_value(const QueryMap& query, Keys keys) {
  for (std::string_view key : keys)
    if (auto value = query_value(query, key)) return value;
  return std::nullopt;
}

namespace {

bool equals_ci(std::string_view a, std::string_view lower) {
  return lower_ascii(a) == lower;
}

bool is_decimal_float(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  // An exponent needs at least one digit, so "1e" and "1e+" fail and "1e+3" passes.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_f64_field(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  // Only one sign is stripped, so "--1" fails. The sign is applied last, so "-inf" gives negative
  // infinity.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double value;
  if (equals_ci(s, "inf") || equals_ci(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ci(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_float(s)) {
    // Overflow gives infinity and underflow zero, as strtod rounds them.
    value = std::strtod(std::string(s).c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_u64_field(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // from_chars accepts no sign here, so "-1" fails. A bare "+" leaves an empty text, which gives
  // nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow makes from_chars report an error, and trailing bytes such as "12x" leave `p` short;
  // both give nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_android_platform(std::string_view text) {
  // The size test runs first, so only seven-byte texts are lowered and compared.
  return text.size() == 7 && equals_ci(text, "android");
}

std::optional<std::string> forwarded_client_ip(std::string_view head) {
  std::size_t pos = 0;
  while (pos <= head.size()) {
    auto nl = head.find('\n', pos);
    auto line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Only the first 16 bytes, the length of "x-forwarded-for:", are lowered for the name match.
    std::string lower = lower_ascii(line.substr(0, 16));
    if (lower.starts_with("x-forwarded-for:") || lower.starts_with("x-real-ip:")) {
      auto value = line.substr(line.find(':') + 1);
      // Only the first comma-separated entry is kept.
      value = common::trim(value.substr(0, value.find(',')));
      if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close != std::string_view::npos) return std::string(value.substr(1, close - 1));
        return std::string(value);
      }
      auto colon = value.find(':');
      if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
        return std::string(value.substr(0, colon));  // IPv4 with a port
      return std::string(value);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::string client_ip(const ParsedRequest& request) {
  if (is_loopback_peer(request.peer)) {
    // A present but empty forwarded value falls back to the TCP peer.
    if (auto ip = forwarded_client_ip(request.head); ip && !ip->empty()) return *ip;
  }
  return request.peer.ip;
}

bool is_relayed(const ParsedRequest& request) { return head_field(request.head, seed::kRelayMarkName) == "1"; }

RequestThrottle::RequestThrottle(Clock clock) : clock_(std::move(clock)) {
  // An empty clock falls back to steady_clock, so tests can inject time and production needs none.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool RequestThrottle::allow(std::string_view key) {
  using namespace std::chrono;
  std::lock_guard guard(mutex_);
  const auto now = clock_();
  // Stale entries are pruned on every call while the lock is held, so the map holds only keys seen
  // in the last 60 s.
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second > seconds(60); });
  if (auto it = last_.find(key); it != last_.end()) {
    // Elapsed time is truncated to whole seconds: 3.9 s counts as 3 and is refused, while 4.0 s is
    // allowed. A refusal returns before the stored time is updated.
    if (duration_cast<seconds>(now - it->second).count() <= 3) return false;
    it->second = now;
    return true;
  }
  last_.emplace(std::string(key), now);
  return true;
}

bool request_throttle(std::string_view key) {
  // A function-local static is built once, thread-safely, with the steady clock.
  static RequestThrottle throttle;
  return throttle.allow(key);
}

}  // namespace tolvex::server
