/*
 * Implements the typed codec's parts that need no template. It reads a time text, with a short
 * error message for text that does not parse. It builds the message for an unknown enum name. It
 * reads a unit enum in three forms: a bare string, an object of one key whose value is null, and,
 * in value mode, a parsed Value of that shape. Each failure is returned as an Error built by the
 * Reader.
 */
#include "common/json_codec.hpp"

namespace tolvex::json {

namespace detail {
Status read_time(Reader& r, common::UtcTime& out) {
  std::string text;
  if (auto st = r.read_string(text, "a formatted date and time string or a unix timestamp"); !st) return st;
  // Every record read here is kept in a file or copied from another node's
  // (the ledger and its sync text above all): a time beyond what UtcTime
  // holds reads as the nearer end of its range, never as an unreadable record.
  auto t = common::parse_rfc3339_clamped(text);
  if (!t) {
    // The texts a date-time parser gives for a short and for a malformed input.
    bool prefix_ok = text.size() < 20;
    for (std::size_t k = 0; k < text.size() && prefix_ok; ++k) {
      char c = text[k];
      bool digit = c >= '0' && c <= '9';
      prefix_ok = (k == 4 || k == 7) ? c == '-' : k == 10 ? (c == 'T' || c == 't') : (k == 13 || k == 16) ? c == ':' : digit;
    }
    return std::unexpected(r.custom(prefix_ok ? "premature end of input" : "input contains invalid characters"));
  }
  out = *t;
  return {};
}
}  // namespace detail

std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t n) {
  std::string expected;
  if (n == 0) {
    expected = "there are no variants";
  } else if (n == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (n == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t k = 0; k < n; ++k) {
      if (k) expected += ", ";
      expected += fmt::format("`{}`", names[k]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

namespace {
// A linear search where the first equal name wins and sets index to its position.
Status match_variant(Reader& r, const std::string& name, std::size_t& index, const std::string_view* names,
                     std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (names[k] == name) {
      index = k;
      return {};
    }
  }
  return std::unexpected(r.custom(unknown_variant(name, names, n)));
}
}  // namespace

Status read_unit_enum(Reader& r, std::size_t& index, const std::string_view* names, std::size_t n) {
  char c = r.peek();
  // A bare string names the variant directly.
  if (c == '"') {
    std::string name;
    if (auto st = r.read_string(name, "variant identifier"); !st) return st;
    return match_variant(r, name, index, names, n);
  }
  // In value mode the input is a dumped Value read whole, so the object form is checked on the
  // parsed value: exactly one key, holding null.
  if (r.value_mode()) {
    Value v;
    if (auto st = r.read_value(v); !st) return st;
    if (!v.is_object()) return std::unexpected(r.custom(fmt::format("invalid type: {}, expected string or map", unexpected_text(v))));
    if (v.as_object().size() != 1)
      return std::unexpected(r.custom("invalid value: map, expected map with a single key"));
    const auto& [name, content] = *v.as_object().begin();
    if (auto st = match_variant(r, name, index, names, n); !st) return st;
    if (!content.is_null())
      return std::unexpected(r.custom(fmt::format("invalid type: {}, expected unit variant", unexpected_text(content))));
    return {};
  }
  // In text mode only the object form remains: one key naming the variant, with null as its value.
  if (c != '{') return std::unexpected(r.peek_error("expected value"));
  if (auto st = r.begin_object("variant identifier"); !st) return st;
  std::string name;
  if (r.peek() != '"') return std::unexpected(r.invalid_type("variant identifier"));
  auto more = r.next_key(name);
  if (!more) return std::unexpected(more.error());
  // The name is checked before the colon, so an unknown name fails at its key.
  if (auto st = match_variant(r, name, index, names, n); !st) return st;
  if (auto st = r.colon(); !st) return st;
  auto null = r.read_null();
  if (!null) return std::unexpected(null.error());
  // Only null may follow the name of a unit variant.
  if (!*null) return std::unexpected(r.invalid_type("unit"));
  char end = r.peek();
  // One member only: a second key or anything but '}' fails, and '\0' from peek is taken as the
  // end of the input.
  if (end == '}') return r.end_object();
  if (end == '\0') return std::unexpected(r.error("EOF while parsing an object"));
  return std::unexpected(r.error("expected value"));
}

}  // namespace tolvex::json
