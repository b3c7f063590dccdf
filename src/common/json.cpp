#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/json_reader.hpp"
#include "common/json_size.hpp"
#include "common/json_writer.hpp"
#include "common/number_text.hpp"

namespace tolvex::json {

Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return std::get<double>(v_);
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  if (!is_object()) return nullptr;
  auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Obj();
  auto& o = as_object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Arr();
  as_array().push_back(std::move(v));
}

const std::string* Value::get_string(std::string_view key) const {
  const Value* v = find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<double> Value::get_number(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_double();
}

std::optional<bool> Value::get_bool(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

const Value* member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && !m->is_null() ? m : nullptr;
}

bool on_unless_false(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return !(m && m->is_bool() && !m->as_bool());
}

bool Value::operator==(const Value& o) const {
  // Numbers compare by kind and value, as they would print.
  return v_ == o.v_;
}

std::string Value::dump() const {
  Writer w(false);
  w.value(*this);
  return w.take();
}

std::string Value::dump_pretty() const {
  Writer w(true);
  w.value(*this);
  return w.take();
}

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Value, Error> parse(std::string_view text) {
  Reader r(text);
  r.size_arrays_ahead();
  Value v;
  if (auto st = r.read_value(v); !st) return std::unexpected(st.error());
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return v;
}

namespace {

// What the allocator takes for a block of n bytes: 16-byte granules, 8 bytes
// of header, 32 at least.
constexpr std::uint64_t heap_block(std::uint64_t n) { return std::max<std::uint64_t>(32, (n + 8 + 15) / 16 * 16); }

}  // namespace

std::uint64_t parsed_size_bound(std::string_view text) {
  // A container that holds something: its box, and for an array the block of
  // its elements (the first element's slot included) and the reader's size
  // hint (8 bytes, in a vector grown by doubling). Empty ones allocate nothing.
  constexpr std::uint64_t kArray = heap_block(sizeof(Array)) + heap_block(sizeof(Value)) + 24;
  constexpr std::uint64_t kObject = heap_block(sizeof(Object));
  // One more array element (or object member: over-counted) per comma.
  constexpr std::uint64_t kSlot = sizeof(Value);
  // A map node: its links, key and value.
  constexpr std::uint64_t kMember = heap_block(4 * sizeof(void*) + sizeof(std::pair<const std::string, Value>));
  constexpr std::uint64_t kString = heap_block(sizeof(std::string));
  constexpr std::size_t kInline = 15;  // longer texts leave the string's own buffer
  // The reader's per-level flags, and the array sizing pass's stack: 12
  // bytes a level, grown by doubling (the old block beside the new one).
  constexpr std::uint64_t kReader = 128, kReaderLevel = 48;

  std::uint64_t total = sizeof(Value) + kReader;
  std::uint64_t opened = 0;  // the charge of a container just opened, due unless it closes at once
  std::uint64_t depth = 0, deepest = 0;
  const std::size_t n = text.size();
  for (std::size_t k = 0; k < n; ++k) {
    const char c = text[k];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened != 0 && c != ']' && c != '}') total += opened;
    opened = 0;
    switch (c) {
      case '[': opened = kArray; deepest = std::max(deepest, ++depth); break;
      case '{': opened = kObject; deepest = std::max(deepest, ++depth); break;
      case ']':
      case '}': depth -= depth > 0; break;
      case ',': total += kSlot; break;
      case ':': total += kMember; break;
      case '"': {
        // The most bytes the text can decode to: an escape gives one byte,
        // a \uXXXX three (a pair of them four).
        std::size_t length = 0;
        for (++k; k < n && text[k] != '"'; ++length) {
          if (text[k] != '\\') {
            ++k;
          } else if (k + 1 < n && text[k + 1] == 'u') {
            k += 6;
            length += 2;
          } else {
            k += 2;
          }
        }
        total += kString;
        // Grown by appends: up to twice the length, and the old buffer beside
        // the new one while it grows.
        if (length > kInline) total += heap_block(3 * length + 1);
        break;
      }
      default: break;
    }
  }
  total += kReaderLevel * deepest;
  // Blocks of 128 KiB and more are mapped whole pages: under 4 KiB more
  // each, so under 1/32 of what they were charged.
  return total + total / 32;
}

namespace {

// True when one of the eight bytes of `x` is below 0x20, '"' or '\\'.
inline bool needs_escape(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;
  const std::uint64_t q = x ^ (kOnes * '"'), b = x ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh)) != 0;
}

// Length of the leading part of `s` that needs no escape, eight bytes at a time.
std::size_t plain_prefix(std::string_view s) {
  std::size_t k = 0;
  for (std::uint64_t word; k + 8 <= s.size(); k += 8) {
    std::memcpy(&word, s.data() + k, 8);
    if (needs_escape(word)) break;
  }
  while (k < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++k;
  }
  return k;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const std::size_t plain = plain_prefix(s);
  if (plain == s.size()) {  // the common case: nothing to escape
    out.append(s);
    out += '"';
    return;
  }
  std::size_t run = 0;
  for (std::size_t k = plain; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// ---- Writer ----

void Writer::newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  if (pretty_) newline();
}

void Writer::key(std::string_view k) {
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  if (pretty_) newline();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({});
}

void Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({});
}

void Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline();
  out_ += ']';
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", u);
}

void Writer::number(std::int64_t i) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", i);
}

void Writer::number(double d) {
  before_value();
  out_ += common::json_f64(d);
}

void Writer::number_f32(float f) {
  before_value();
  out_ += common::json_f32(f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::UInt: number(v.as_uint()); break;
    case Kind::Int: number(v.as_int()); break;
    case Kind::Float: number(v.as_double()); break;
    case Kind::String: string(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace tolvex::json
