// How handlers read their inputs: JSON body accessors, readers that accept a
// second name for a key, query readers, the client address from forwarding
// headers, and the request throttle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "server/http_types.hpp"

namespace tolvex::server {

// ---- JSON body accessors ---------------------------------------------------
// Members are read with json::member: JSON null counts as missing.
std::optional<std::string> as_text(const json::Value* v);   // strings only
std::optional<double> as_f64(const json::Value* v);         // any number
std::optional<std::int64_t> as_i64(const json::Value* v);   // integers that fit i64
std::optional<std::uint64_t> as_u64(const json::Value* v);  // non-negative integers

inline std::optional<std::string> body_text(const json::Value& body, std::string_view key) {
  return as_text(json::member(body, key));
}
inline std::optional<double> body_f64(const json::Value& body, std::string_view key) {
  return as_f64(json::member(body, key));
}
inline std::optional<std::int64_t> body_i64(const json::Value& body, std::string_view key) {
  return as_i64(json::member(body, key));
}
inline std::optional<std::uint64_t> body_u64(const json::Value& body, std::string_view key) {
  return as_u64(json::member(body, key));
}

// ---- Readers over alias keys ----------------------------------------------
// The value at the first key, in the order given, that holds a value of the
// accepted type: a key whose value has another type (or is null) counts as
// absent and the next key is read; an empty text is present. E.g.
// body_text(body, {"account_id", "user_id"}).
using Keys = std::initializer_list<std::string_view>;
std::optional<std::string> body_text(const json::Value& body, Keys keys);
std::optional<double> body_f64(const json::Value& body, Keys keys);
std::optional<std::int64_t> body_i64(const json::Value& body, Keys keys);
std::optional<std::uint64_t> body_u64(const json::Value& body, Keys keys);
// Hours at `hours_key`, else days at `days_key` times 24.0.
std::optional<double> body_hours(const json::Value& body, std::string_view hours_key, std::string_view days_key);

// ---- Query readers ---------------------------------------------------------
std::optional<std::string> query_value(const QueryMap& query, std::string_view key);
// The value of the first key present, in the order given.
std::optional<std::string> query_value(const QueryMap& query, Keys keys);
// Decimal float with optional sign, fraction and exponent, or the words for
// infinity and not-a-number; anything else (blanks, hex) gives nothing.
std::optional<double> parse_f64_field(const std::optional<std::string>& text);
// Unsigned decimal with an optional leading "+"; nothing on any other text or overflow.
std::optional<std::uint64_t> parse_u64_field(const std::optional<std::string>& text);
// "android" in any ASCII letter case.
bool is_android_platform(std::string_view text);

// ---- Client address --------------------------------------------------------
// The first head line starting (case-blind) with "x-forwarded-for:" or
// "x-real-ip:" decides: its value up to the first ",", trimmed; brackets around
// an IPv6 literal and a ":port" after an IPv4 address or a bracketed literal are
// removed, an unbracketed IPv6 address is kept whole. May be empty.
std::optional<std::string> forwarded_client_ip(std::string_view head);
// The caller's address: the forwarding headers count only when the TCP peer is
// loopback (a local reverse proxy) and give a non-empty value; otherwise the
// TCP peer's address.
std::string client_ip(const ParsedRequest& request);

// ---- Head fields ------------------------------------------------------------
// The value of a head field (common::head_field).
using common::head_field;

// ---- Relay mark ------------------------------------------------------------
// True when the head holds the relay mark (seed::kRelayMarkField: the field
// seed::kRelayMarkName with the value 1, the name in any letter case): a node
// relayed or fetched this request from its seed, and it is answered here
// without going to the seed again.
bool is_relayed(const ParsedRequest& request);

// ---- Request throttle ------------------------------------------------------
// A key is refused for the first 4 s (whole seconds elapsed <= 3) after its
// last accepted request; a refusal does not refresh it. Entries older than 60 s
// are forgotten. Thread-safe.
class RequestThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RequestThrottle(Clock clock = {});
  bool allow(std::string_view key);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};

// The process-wide throttle.
bool request_throttle(std::string_view key);

}  // namespace tolvex::server
