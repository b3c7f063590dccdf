/*
 * Reads JSON text through a cursor-based Reader and phrases values and syntax problems like a
 * typed deserializer, for example "invalid type: …, expected …". Callers drive it with
 * begin_object/next_key/colon/end_object, begin_array/next_element/end_array and the scalar
 * readers. read_value builds a whole Value tree through those same calls. The cursor i_, the
 * nesting counter depth_ and the first_ stack of per-container "no member yet" flags are shared by
 * all methods, so each begin must be paired with its end. size_arrays_ahead prescans the text so
 * read_value can reserve array capacity, and finish rejects anything after the last value.
 */
#include "common/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/number_text.hpp"
#include "common/unicode.hpp"

namespace tolvex::json {
namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A float as found in messages: its display text, with ".0" when it has no point.
std::string float_text(double f) {
  std::string s = common::display_f64(f);
  // Only finite values get the suffix, so non-finite text is left as display_f64 produced it.
  if (std::isfinite(f) && s.find('.') == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = common::next_code_point(s, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          common::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

// Names a parsed Value with the same wording invalid_type and describe use for a token they found,
// so both paths produce matching messages; containers are named only by kind.
std::string unexpected_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_double()));
    case Kind::String: return "string " + quote_debug(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error Reader::at(std::size_t index, std::string message) const {
  // In Mode::Value there is no source text position to report, so line and column are both 0.
  if (mode_ == Mode::Value) return Error{std::move(message), 0, 0};
  std::string_view before = s_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start; ++k) line += s_[k] == '\n';
  return Error{std::move(message), line, index - start};
}

Error Reader::error(std::string message) const { return at(i_, std::move(message)); }
// Reports one byte past the cursor, clamped to the text length, so an error seen at the current
// character points just after it.
Error Reader::peek_error(std::string message) const {
  return at(std::min(s_.size(), i_ + 1), std::move(message));
}

// Consumes whitespace as a side effect, so callers may compare i_ with the size right after it.
// '\0' comes back both at the end and for a literal NUL byte, which is why several callers also
// test i_.
char Reader::peek() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  return i_ < s_.size() ? s_[i_] : '\0';
}

// Fails before depth_ changes, so a rejected container leaves the count as it was; end_object and
// end_array call leave to pair with a successful enter.
Status Reader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Matches the rest of a keyword whose first letter the caller already consumed; each character is
// consumed before it is compared, so a mismatch is reported just after the wrong character.
Status Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    char c = s_[i_++];
    if (c != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Expects i_ at a '-' or digit, which every caller checks through peek first; the grammar allows
// no leading '+' and no leading zeros, and it requires digits after '.' and after the exponent
// mark.
std::expected<Reader::Number, Error> Reader::parse_number() {
  std::size_t start = i_;
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
  char c = s_[i_++];
  bool is_float = false;
  // A lone 0 may be followed by '.' or an exponent but not by another digit, so "01" fails.
  if (c == '0') {
    if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  } else {
    return std::unexpected(error("invalid number"));
  }
  // Requires at least one digit after a '.' or exponent sign; "1." fails with "invalid number" if
  // more text follows and with the EOF message if the text ends there.
  auto digits_after = [&]() -> Status {
    std::size_t d = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == d) {
      if (i_ < s_.size()) return std::unexpected(peek_error("invalid number"));
      return std::unexpected(peek_error("EOF while parsing a value"));
    }
    return {};
  };
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    is_float = true;
    if (auto st = digits_after(); !st) return std::unexpected(st.error());
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    is_float = true;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (auto st = digits_after(); !st) return std::unexpected(st.error());
  }
  std::string_view text = s_.substr(start, i_ - start);
  Number n{Number::F};
  if (!is_float) {
    // from_chars reads only the magnitude, and anything past 2^64-1 fails with out-of-range, which
    // sends the text to the float path.
    std::string_view mag = negative ? text.substr(1) : text;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
    if (ec == std::errc() && p == mag.data() + mag.size()) {
      if (!negative) {
        n.kind = Number::U;
        n.u = u;
        return n;
      }
      // The magnitude may reach 2^63 because -2^63 is the smallest int64; 0 - u wraps in unsigned
      // arithmetic, so u = 2^63 becomes INT64_MIN. A zero magnitude ("-0") goes to the float path,
      // which keeps its sign.
      if (u != 0 && u <= 9223372036854775808ull) {
        n.kind = Number::I;
        n.i = static_cast<std::int64_t>(0 - u);
        return n;
      }
    }
  }
  // Fractions, exponents, -0 and integers beyond 64 bits are floats.
  double f = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  // Example: "1e-400" underflows to 0.0, or -0.0 with a leading minus, while "1e400" overflows and
  // is rejected; the exponent's sign is found by searching the text for "e-" or "E-".
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    bool exp_negative = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    if (!exp_negative) return std::unexpected(error("number out of range"));
    f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(f)) {
    return std::unexpected(error("number out of range"));
  }
  n.f = f;
  return n;
}

std::string Reader::describe(const Number& n) const {
  switch (n.kind) {
    case Number::U: return fmt::format("integer `{}`", n.u);
    case Number::I: return fmt::format("integer `{}`", n.i);
    case Number::F: return fmt::format("floating point `{}`", float_text(n.f));
  }
  return {};
}

// Expects the opening quote already consumed and clears out first, so a reused buffer holds only
// this string. Runs of plain printable ASCII are copied in one append, stopping at a quote,
// backslash, control byte or non-ASCII byte, each handled below.
Status Reader::parse_string_body(std::string& out) {
  out.clear();
  for (;;) {
    std::size_t run = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    out.append(s_.substr(run, i_ - run));
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    // The cursor moves past the control byte so the error points after it.
    if (c < 0x20) {
      ++i_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t p = i_;
      char32_t cp = common::next_code_point(s_, p);
      // A decoded U+FFFD counts as invalid input unless the bytes were exactly the three-byte
      // encoding of U+FFFD itself; valid sequences are copied as their original bytes.
      if (cp == U'\uFFFD' && !(p - i_ == 3 && s_.substr(i_, 3) == "\xEF\xBF\xBD")) {
        i_ = p;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(s_.substr(i_, p - i_));
      i_ = p;
      continue;
    }
    // Escape.
    ++i_;
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> std::expected<unsigned, Error> {
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
            char h = s_[i_++];
            int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                     : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) return std::unexpected(error("invalid escape"));
            v = v * 16 + static_cast<unsigned>(d);
          }
          return v;
        };
        auto u = hex4();
        if (!u) return std::unexpected(u.error());
        char32_t cp = *u;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
            return std::unexpected(error("unexpected end of hex escape"));
          }
          i_ += 2;
          auto lo = hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        common::append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Consumes the offending scalar token so the message can quote it, then reports at the cursor
// after it; brackets and braces are named but not consumed. A lexical error inside that token is
// returned instead of the type message.
Error Reader::invalid_type(std::string_view expected) {
  char c = peek();
  if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
  std::string found;
  switch (c) {
    case 'n': ++i_; if (auto st = parse_ident("ull"); !st) return st.error(); found = "null"; break;
    case 't': ++i_; if (auto st = parse_ident("rue"); !st) return st.error(); found = "boolean `true`"; break;
    case 'f': ++i_; if (auto st = parse_ident("alse"); !st) return st.error(); found = "boolean `false`"; break;
    case '"': {
      ++i_;
      std::string str;
      if (auto st = parse_string_body(str); !st) return st.error();
      found = "string " + quote_debug(str);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        found = describe(*n);
      } else {
        return peek_error("expected value");
      }
  }
  // Example: a caller expecting "a boolean" that meets 42 gets "invalid type: integer `42`,
  // expected a boolean".
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') return std::unexpected(invalid_type(expected));
  ++i_;
  return parse_string_body(out);
}

// out is assigned before the rest of the keyword is checked, so on "tru" it has already changed
// when the error comes back.
Status Reader::read_bool(bool& out) {
  char c = peek();
  if (c == 't') {
    ++i_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return std::unexpected(invalid_type("a boolean"));
}

// Floats are a type mismatch, while negative integers and magnitudes above max are value
// mismatches; with max 255, "300" gives "invalid value: integer `300`, expected …".
Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  if (n->kind == Number::F) return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe(*n), expected)));
  if (n->kind == Number::I || n->u > max)
    return std::unexpected(error(fmt::format("invalid value: {}, expected {}", describe(*n), expected)));
  out = n->u;
  return {};
}

Status Reader::read_signed(std::int64_t& out, std::string_view expected) {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  if (n->kind == Number::F) return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe(*n), expected)));
  if (n->kind == Number::U) {
    if (n->u > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(error(fmt::format("invalid value: {}, expected {}", describe(*n), expected)));
    out = static_cast<std::int64_t>(n->u);
  } else {
    out = n->i;
  }
  return {};
}

Status Reader::read_f64(double& out, std::string_view expected) {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  // Integers are accepted and converted, and a u64 beyond 2^53 may round to the nearest double.
  out = n->kind == Number::U ? static_cast<double>(n->u) : n->kind == Number::I ? static_cast<double>(n->i) : n->f;
  return {};
}

// Returns false without consuming anything when the next token is not null, so the caller can then
// read the actual value.
std::expected<bool, Error> Reader::read_null() {
  if (peek() != 'n') return false;
  ++i_;
  if (auto st = parse_ident("ull"); !st) return std::unexpected(st.error());
  return true;
}

// The depth check runs before the brace is consumed, and first_ gains a true flag meaning no
// member has been read yet in this container.
Status Reader::begin_object(std::string_view expected) {
  if (peek() != '{') return std::unexpected(invalid_type(expected));
  if (auto st = enter(); !st) return st;
  ++i_;
  first_.push_back(true);
  return {};
}

// Returns false at '}' without consuming it, leaving that to end_object. A comma is accepted only
// after the first member, and the first call clears the flag instead. Example: {"a":1,} consumes
// the comma, then finds '}' and reports a trailing comma.
std::expected<bool, Error> Reader::next_key(std::string& key) {
  char c = peek();
  if (c == '}') return false;
  if (c == ',' && !first_.back()) {
    ++i_;
    c = peek();
  } else if (i_ >= s_.size()) {
    return std::unexpected(peek_error("EOF while parsing an object"));
  } else if (first_.back()) {
    first_.back() = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    ++i_;
    if (auto st = parse_string_body(key); !st) return std::unexpected(st.error());
  } else if (c == '}') {
    return std::unexpected(peek_error("trailing comma"));
  } else if (i_ >= s_.size()) {
    return std::unexpected(peek_error("EOF while parsing a value"));
  } else {
    return std::unexpected(peek_error("key must be a string"));
  }
  return true;
}

Status Reader::colon() {
  if (peek() == ':') {
    ++i_;
    return {};
  }
  if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

// Pops the flag pushed by begin_object and calls leave to pair with enter; anything else here is
// an EOF, a trailing comma or other text.
Status Reader::end_object() {
  char c = peek();
  if (c == '}') {
    ++i_;
    first_.pop_back();
    leave();
    return {};
  }
  if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

Status Reader::begin_array(std::string_view expected) {
  if (peek() != '[') return std::unexpected(invalid_type(expected));
  if (auto st = enter(); !st) return st;
  ++i_;
  first_.push_back(true);
  return {};
}

// Works like next_key for arrays: it returns false at ']' without consuming it, requires a comma
// between elements and reports a comma right before ']' as trailing. It only positions the cursor,
// and the caller reads the element.
std::expected<bool, Error> Reader::next_element() {
  char c = peek();
  if (c == ']') return false;
  if (c == ',' && !first_.back()) {
    ++i_;
    c = peek();
  } else if (i_ >= s_.size()) {
    return std::unexpected(peek_error("EOF while parsing a list"));
  } else if (first_.back()) {
    first_.back() = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  return true;
}

Status Reader::end_array(std::string_view record_name, std::size_t wanted) {
  char c = peek();
  if (c == ']') {
    ++i_;
    first_.pop_back();
    leave();
    return {};
  }
  // With wanted 2 and [1,2,3,4] after two reads, the loop skips two more elements, so total is 4
  // and the error reads "invalid length 4, expected fewer elements in array".
  if (mode_ == Mode::Value && !record_name.empty()) {
    // Count what is left so the message can name the array's length.
    std::size_t total = wanted;
    for (;;) {
      auto more = next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto st = skip_value(); !st) return st;
      ++total;
    }
    return std::unexpected(error(fmt::format("invalid length {}, expected fewer elements in array", total)));
  }
  if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  // A leftover comma is consumed so the next token can tell a trailing comma from other text.
  if (c == ',') {
    ++i_;
    if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// Builds the tree recursively through the same begin/next/end calls a typed caller uses, so depth
// limits and messages match.
Status Reader::read_value(Value& out) {
  char c = peek();
  if (i_ >= s_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n': ++i_; out = nullptr; return parse_ident("ull");
    case 't': ++i_; out = true; return parse_ident("rue");
    case 'f': ++i_; out = false; return parse_ident("alse");
    case '"': {
      ++i_;
      std::string s;
      if (auto st = parse_string_body(s); !st) return st;
      out = std::move(s);
      return {};
    }
    case '[': {
      if (auto st = begin_array("a sequence"); !st) return st;
      Array a;
      // Arrays are numbered in the order they open, as size_arrays_ahead numbers them; because
      // array_sizes_ is sorted by ordinal, one forward index finds each array's hint.
      const std::uint32_t ordinal = arrays_opened_++;
      if (next_array_ < array_sizes_.size() && array_sizes_[next_array_].ordinal == ordinal)
        a.reserve(array_sizes_[next_array_++].elements);
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        Value v;
        if (auto st = read_value(v); !st) return st;
        a.push_back(std::move(v));
      }
      if (auto st = end_array(); !st) return st;
      out = std::move(a);
      return {};
    }
    case '{': {
      if (auto st = begin_object("a map"); !st) return st;
      Object o;
      std::string key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto st = colon(); !st) return st;
        Value v;
        if (auto st = read_value(v); !st) return st;
        // A repeated key replaces the earlier value, so the last occurrence wins;
        // parse_string_body clears key before it is reused.
        o.insert_or_assign(std::move(key), std::move(v));
      }
      if (auto st = end_object(); !st) return st;
      out = std::move(o);
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        if (n->kind == Number::U)
          out = n->u;
        else if (n->kind == Number::I)
          out = static_cast<long long>(n->i);
        else
          out = n->f;
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

// Prescans from the cursor without checking syntax, counting commas directly inside each open
// array, and records commas + 1 for arrays with at least two elements. It resets the hint state,
// so it must run before the read_value that uses it; a wrong count only changes the capacity
// passed to reserve.
void Reader::size_arrays_ahead() {
  constexpr std::uint32_t kObject = UINT32_MAX;
  struct Open {
    std::uint32_t ordinal;  // kObject for an object
    std::uint32_t commas = 0;
    bool any = false;  // something stands inside
  };
  std::vector<Open> open;
  array_sizes_.clear();
  next_array_ = 0;
  arrays_opened_ = 0;
  std::uint32_t ordinal = 0;
  bool in_string = false;
  // Example: [[1,2,3],[4]] opens arrays 0, 1 and 2; array 1 records {1,3}, array 2 has no comma
  // and records nothing, and array 0 records {0,2}.
  for (std::size_t k = i_; k < s_.size(); ++k) {
    const char c = s_[k];
    if (in_string) {
      // Inside a string a backslash skips the next byte, so an escaped quote does not end the
      // string.
      if (c == '\\')
        ++k;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ']' || c == '}') {
      if (open.empty()) break;
      const Open& o = open.back();
      // Arrays of one element are sized by their first push already.
      if (o.ordinal != kObject && o.any && o.commas > 0) array_sizes_.push_back({o.ordinal, o.commas + 1});
      open.pop_back();
      continue;
    }
    if (!open.empty()) {
      open.back().any = true;
      if (c == ',') ++open.back().commas;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Deeper than the parse goes, or too many arrays to number: no more hints.
      if (open.size() >= static_cast<std::size_t>(kMaxDepth) || ordinal == kObject - 1) break;
      open.push_back({c == '[' ? ordinal++ : kObject});
    }
  }
  // Arrays close inner-first, so entries are recorded out of ordinal order; sorting restores the
  // order read_value walks.
  std::sort(array_sizes_.begin(), array_sizes_.end(),
            [](const ArraySize& a, const ArraySize& b) { return a.ordinal < b.ordinal; });
}

// The value is fully parsed and discarded, so skipped text gets the same syntax, depth and range
// checks.
Status Reader::skip_value() {
  Value ignored;
  return read_value(ignored);
}

Status Reader::finish() {
  // Both tests are needed because peek also returns '\0' for a NUL byte inside the text.
  if (peek() != '\0' || i_ < s_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace tolvex::json
