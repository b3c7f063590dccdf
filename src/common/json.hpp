// The JSON layer of the node: a dynamic value whose objects keep their keys in
// ascending byte order, a strict parser and the compact and pretty writers.
//
// Numbers keep the kind they were read as: a non-negative integer (u64), a
// negative integer (i64) or a float (f64). A float that is not finite cannot
// be stored: it becomes null. Records with a fixed key order are written with
// json::Writer (json_writer.hpp) and read with json::Reader (json_reader.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

namespace detail {

// A T kept on the heap and copied deeply, so that a Value stays 16 bytes
// whatever it holds. An empty T costs no allocation: the box then reads as a
// default T and allocates on the first change through get().
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T v) {
    if (!v.empty()) p_ = std::make_unique<T>(std::move(v));
  }
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& get() const {
    static const T kEmpty;
    return p_ ? *p_ : kEmpty;
  }
  T& get() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace detail

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i) {
    if (i >= 0)
      v_ = static_cast<std::uint64_t>(i);
    else
      v_ = static_cast<std::int64_t>(i);
  }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d);  // NaN and infinities become null
  // A 32-bit float is widened to the 64-bit value it stands for.
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(const char* s) : v_(Str(std::string(s))) {}
  Value(std::string_view s) : v_(Str(std::string(s))) {}
  Value(std::string s) : v_(Str(std::move(s))) {}
  Value(Array a) : v_(Arr(std::move(a))) {}
  Value(Object o) : v_(Obj(std::move(o))) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; the caller checks the kind first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const;  // any number kind
  const std::string& as_string() const { return std::get<Str>(v_).get(); }
  std::string& as_string() { return std::get<Str>(v_).get(); }
  const Array& as_array() const { return std::get<Arr>(v_).get(); }
  Array& as_array() { return std::get<Arr>(v_).get(); }
  const Object& as_object() const { return std::get<Obj>(v_).get(); }
  Object& as_object() { return std::get<Obj>(v_).get(); }

  // Lenient look-ups: nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Object member access; turns a null into an empty object first.
  Value& operator[](std::string_view key);
  void push_back(Value v);  // turns a null into an empty array first

  // Convenience readers used by request handlers: nullopt unless the kind fits.
  const std::string* get_string(std::string_view key) const;
  std::optional<double> get_number(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;

  bool operator==(const Value& o) const;

  // Compact text (no white space), as the network and the logs carry it.
  std::string dump() const;
  // Two-space indented text, no line feed at the end.
  std::string dump_pretty() const;

 private:
  // Texts, arrays and objects sit behind one pointer: a parsed document costs
  // 16 bytes per number and a small constant per element of any shape.
  using Str = detail::Boxed<std::string>;
  using Arr = detail::Boxed<Array>;
  using Obj = detail::Boxed<Object>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, Str, Arr, Obj> v_;
};

// A member of an object; nullptr when `v` is not an object, lacks the key, or
// the member is JSON null (null counts as missing).
const Value* member(const Value& v, std::string_view key);
// A switch that only JSON false turns off: true unless `v` is an object whose
// `key` holds false (a missing key, null or any other value leaves it on).
bool on_unless_false(const Value& v, std::string_view key);

// A reading error: the message and, for text, the 1-based line and the column
// at which reading stopped (line 0 when the error has no position).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "message at line L column C", or the bare message without a position.
  std::string to_string() const;
};

using Status = std::expected<void, Error>;
class Reader;
class Writer;

// Parses one JSON document (surrounding white space allowed). A key repeated
// inside one object keeps its later value. Nesting deeper than 128 levels fails.
std::expected<Value, Error> parse(std::string_view text);

// Appends `s` as a JSON string literal (escapes only what JSON requires).
void append_quoted(std::string& out, std::string_view s);
// The most characters append_quoted writes for one byte of `s`: a control
// byte without a short escape becomes "\u00XX". Other bytes are copied.
inline constexpr std::size_t kMaxQuotedTextPerByte = 6;

}  // namespace tolvex::json

// Declares the JSON hooks of a record or unit enum next to its type; the
// definitions come from TOLVEX_JSON_RECORD_IMPL / TOLVEX_JSON_ENUM_IMPL
// (json_codec.hpp) in the type's source file.
#define TOLVEX_JSON_RECORD(T)                                    \
  ::tolvex::json::Status json_read(::tolvex::json::Reader&, T&); \
  void json_write(::tolvex::json::Writer&, const T&);            \
  void json_write_sorted(::tolvex::json::Writer&, const T&);     \
  ::tolvex::json::Value json_value(const T&)

#define TOLVEX_JSON_ENUM(T)                                      \
  ::tolvex::json::Status json_read(::tolvex::json::Reader&, T&); \
  void json_write(::tolvex::json::Writer&, const T&);            \
  void json_write_sorted(::tolvex::json::Writer&, const T&);     \
  ::tolvex::json::Value json_value(const T&);                    \
  std::string_view to_string(T)

