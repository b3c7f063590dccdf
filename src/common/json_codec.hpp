// Typed reading and writing of records, enums and standard containers.
//
// A record type declares its hooks (read, write, write_sorted, value) next to itself with
// TOLVEX_JSON_RECORD(Type) in its header and defines them in its source with
// TOLVEX_JSON_RECORD_IMPL(Type, "Type", json::field("a", &Type::a), ...):
//   - keys are written in declaration order (Writer) or sorted (to_value, and
//     write_sorted, which writes the text of the value form without building it);
//   - reading accepts the object form (unknown keys skipped, a repeated key an
//     error in text, a missing key an error unless the field is optional or
//     defaulted) and the array form (values in declaration order);
//   - a 32-bit float field is widened to 64 bits in a Value (and by
//     write_sorted) and written in its own shortest form by write;
//   - a time is an RFC 3339 text; one outside what UtcTime holds reads as the
//     nearer end of that range (common::parse_rfc3339_clamped).
// Unit enums use TOLVEX_JSON_ENUM(Type) and TOLVEX_JSON_ENUM_IMPL(Type, "A", "B", ...).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/time.hpp"

namespace tolvex::json {

// Says what read_record does with a field left out of the object form or past the end of the array
// form. Defaulted copies the member of a value-initialised T. Required fails, except that in the
// object form a std::optional member is reset instead; the array form has no such exception.
enum class Presence { Required, Defaulted };

// One record member: its JSON key, a pointer to the member and its Presence. If two fields share a
// name, read_record only ever reads the first.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
};

// A field that must be present (optional fields may still be absent in object form).
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, Presence::Required};
}
// A field that takes its default (the value of a default-constructed record) when absent.
template <class T, class M>
constexpr Field<T, M> field_default(std::string_view name, M T::*member) {
  return {name, member, Presence::Defaulted};
}

namespace detail {
// Traits that pick the branch in read, write, write_sorted and to_value. Maps count only when
// their keys are std::string.
template <class T> struct is_optional : std::false_type {};
template <class U> struct is_optional<std::optional<U>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class U, class A> struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class U, class C, class A> struct is_map<std::map<std::string, U, C, A>> : std::true_type {};
template <class U, class H, class E, class A> struct is_map<std::unordered_map<std::string, U, H, E, A>> : std::true_type {};
// Maps already in the byte order of a Value's keys.
template <class T> struct is_byte_ordered_map : std::false_type {};
// These two comparators order keys as std::string's operator< does, which is the byte order of an
// Object's keys. Any other map, unordered_map included, is sorted by write_sorted before writing.
template <class U, class A> struct is_byte_ordered_map<std::map<std::string, U, std::less<std::string>, A>> : std::true_type {};
template <class U, class A> struct is_byte_ordered_map<std::map<std::string, U, std::less<>, A>> : std::true_type {};

// The type name used in range error messages. Every type not listed, int8_t and int16_t among
// them, is named i64.
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t> || std::is_same_v<I, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

Status read_time(Reader& r, common::UtcTime& out);
}  // namespace detail

// Declared ahead so that the container branches of each template can call the others, and
// themselves, for their element types.
template <class T> Status read(Reader& r, T& out);
template <class T> void write(Writer& w, const T& v);
template <class T> Value to_value(const T& v);
// Writes exactly what w.value(to_value(v)) writes (keys sorted at every level,
// a 32-bit float widened), straight from `v`: no Value tree is built, so a
// large document costs only its text.
template <class T> void write_sorted(Writer& w, const T& v);

// The reader call is chosen by the static type of `out`. Anything not listed goes to the json_read
// hook of a record or enum.
template <class T>
Status read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_f64(out, "f64");
  } else if constexpr (std::is_same_v<T, float>) {
    double d = 0;
    // Read as a 64-bit number under the name f32, then narrowed to float.
    auto st = r.read_f64(d, "f32");
    out = static_cast<float>(d);
    return st;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t u = 0;
    // The reader checks against T's maximum, so a u8 rejects 256 and the cast cannot wrap.
    auto st = r.read_unsigned(u, std::numeric_limits<T>::max(), detail::int_name<T>());
    out = static_cast<T>(u);
    return st;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t i = 0;
    auto st = r.read_signed(i, detail::int_name<T>());
    // Signed values are read as i64 and then checked against T here. For example, 3000000000 into
    // an int32_t fails with "invalid value: integer `3000000000`, expected i32".
    if (st && (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()))
      return std::unexpected(r.custom(fmt::format("invalid value: integer `{}`, expected {}", i, detail::int_name<T>())));
    out = static_cast<T>(i);
    return st;
  } else if constexpr (std::is_same_v<T, common::UtcTime>) {
    return detail::read_time(r, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.read_value(out);
  } else if constexpr (detail::is_optional<T>::value) {
    // JSON null clears the optional. Any other value is read as the inner type and stored only on
    // success, so a failed read leaves the old value.
    auto null = r.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    auto st = read(r, inner);
    if (st) out = std::move(inner);
    return st;
  } else if constexpr (detail::is_vector<T>::value) {
    if (auto st = r.begin_array("a sequence"); !st) return st;
    // Cleared first, so no old element survives a read; each element is built fresh and appended.
    out.clear();
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      // next_element gives false at the closing bracket, which ends the loop.
      if (!*more) break;
      typename T::value_type e{};
      if (auto st = read(r, e); !st) return st;
      out.push_back(std::move(e));
    }
    return r.end_array();
  } else if constexpr (detail::is_map<T>::value) {
    if (auto st = r.begin_object("a map"); !st) return st;
    out.clear();
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto st = r.colon(); !st) return st;
      typename T::mapped_type e{};
      if (auto st = read(r, e); !st) return st;
      // insert_or_assign makes a key repeated in the text keep its later value.
      out.insert_or_assign(std::move(key), std::move(e));
    }
    return r.end_object();
  } else {
    // Found through argument-dependent lookup in T's namespace, so the hook must be declared there
    // (TOLVEX_JSON_RECORD / TOLVEX_JSON_ENUM).
    return json_read(r, out);  // record or enum hook, found by argument-dependent lookup
  }
}

template <class T>
void write(Writer& w, const T& v) {
  // Writes a record's keys in declaration order and a map's keys in the map's own iteration order,
  // with no sorting.
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.number_f32(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.number(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, common::UtcTime>) {
    common::TimeText text;
    w.string(common::rfc3339(v, text));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (detail::is_optional<T>::value) {
    // An empty optional writes null, which read for an optional turns back into an empty one.
    if (v)
      write(w, *v);
    else
      w.null();
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (detail::is_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else {
    json_write(w, v);
  }
}

// Follows to_value branch by branch, so its text equals w.value(to_value(v)) without building the
// tree.
template <class T>
void write_sorted(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    // write would print the float's short 32-bit form. A Value holds the widened double, so 0.1f
    // comes out as 0.10000000149011612.
    w.number(static_cast<double>(v));  // a Value holds the widened float
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, common::UtcTime> || std::is_same_v<T, Value>) {
    write(w, v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v)
      write_sorted(w, *v);
    else
      w.null();
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_sorted(w, e);
    w.end_array();
  } else if constexpr (detail::is_map<T>::value) {
    w.begin_object();
    // These maps already iterate in Object key order.
    if constexpr (detail::is_byte_ordered_map<T>::value) {
      for (const auto& [k, e] : v) {
        w.key(k);
        write_sorted(w, e);
      }
    } else {
      // Other maps are sorted through pointers to their entries, so no key or value is copied.
      // Keys in a map are unique, so ties cannot occur.
      std::vector<const typename T::value_type*> entries;
      entries.reserve(v.size());
      for (const auto& entry : v) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* entry : entries) {
        w.key(entry->first);
        write_sorted(w, entry->second);
      }
    }
    w.end_object();
  } else {
    json_write_sorted(w, v);
  }
}

template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                std::is_same_v<T, float> || std::is_integral_v<T>) {
    // Value's constructors turn a non-finite double into null and widen a float.
    return Value(v);
  } else if constexpr (std::is_same_v<T, common::UtcTime>) {
    return Value(common::rfc3339(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (detail::is_optional<T>::value) {
    // An empty optional becomes null.
    return v ? to_value(*v) : Value();
  } else if constexpr (detail::is_vector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_value(e));
    return Value(std::move(a));
  } else if constexpr (detail::is_map<T>::value) {
    Object o;
    // Object orders its keys itself, whatever order the source map has.
    for (const auto& [k, e] : v) o.insert_or_assign(k, to_value(e));
    return Value(std::move(o));
  } else {
    return json_value(v);
  }
}

// ---- records ----

template <class T, class... M>
Status read_record(Reader& r, T& out, std::string_view name, const std::tuple<Field<T, M>...>& fields) {
  // The first character picks the form: '{' for keys, '[' for values in declaration order.
  constexpr std::size_t n = sizeof...(M);
  char c = r.peek();
  if (c == '{') {
    if (auto st = r.begin_object(fmt::format("struct {}", name)); !st) return st;
    // Marks by declaration index each field already read, for the duplicate check and for the pass
    // over missing fields.
    std::array<bool, n> seen{};
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      Status st;
      bool known = false;
      std::size_t idx = 0;
      // A fold over the fields, one lambda each. idx counts every field so that seen[idx] belongs
      // to the field being tried, and `known` stops the search after the first field whose name
      // matches.
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!known && f.name == key) {
                    known = true;
                    if (seen[idx]) {
                      st = std::unexpected(r.error(fmt::format("duplicate field `{}`", f.name)));
                      return;
                    }
                    seen[idx] = true;
                    // The value is read only after a good colon, straight into the member.
                    if (st = r.colon(); st) st = read(r, out.*(f.member));
                  }
                  ++idx;
                }(),
                ...);
          },
          fields);
      // A key that matches no field still needs its colon, and its value is skipped.
      if (!known) {
        if (st = r.colon(); st) st = r.skip_value();
      }
      if (!st) return st;
    }
    // The closing brace is checked before missing fields, so a syntax error is reported first.
    if (auto st = r.end_object(); !st) return st;
    Status missing;
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                std::size_t k = idx++;
                // Only the first failing required field is reported. After it, no later field is
                // defaulted or reset.
                if (seen[k] || !missing) return;
                using FieldType = std::remove_reference_t<decltype(out.*(f.member))>;
                // Defaulted builds a whole T{} to copy one member.
                if (f.presence == Presence::Defaulted)
                  out.*(f.member) = T{}.*(f.member);
                else if constexpr (detail::is_optional<FieldType>::value)
                  (out.*(f.member)).reset();
                else
                  missing = std::unexpected(r.error(fmt::format("missing field `{}`", f.name)));
              }(),
              ...);
        },
        fields);
    return missing;
  }
  if (c == '[') {
    if (auto st = r.begin_array(fmt::format("struct {}", name)); !st) return st;
    Status st;
    bool ended = false;
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // Each field takes the next element. Once the array has ended, each remaining
                // field must be Defaulted.
                std::size_t k = idx++;
                // After the first error, the remaining fields are left untouched.
                if (!st) return;
                if (!ended) {
                  auto more = r.next_element();
                  if (!more) {
                    st = std::unexpected(more.error());
                    return;
                  }
                  if (*more) {
                    st = read(r, out.*(f.member));
                    return;
                  }
                  ended = true;
                }
                if (f.presence == Presence::Defaulted) {
                  out.*(f.member) = T{}.*(f.member);
                } else {
                  (void)r.end_array();
                  // k counts the elements read. For a three-field record given two elements, this
                  // reads "invalid length 2, expected struct Name with 3 elements".
                  st = std::unexpected(r.error(
                      fmt::format("invalid length {}, expected struct {} with {} elements", k, name, n)));
                }
              }(),
              ...);
        },
        fields);
    if (!st) return st;
    return r.end_array(name, n);
  }
  // Anything other than '{' or '[' is a type error naming the struct.
  return std::unexpected(r.invalid_type(fmt::format("struct {}", name)));
}

template <class T, class... M>
void write_record(Writer& w, const T& v, const std::tuple<Field<T, M>...>& fields) {
  // The comma fold writes the keys in declaration order.
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.name), write(w, v.*(f.member))), ...);
      },
      fields);
  w.end_object();
}

// Writes no member itself.
struct NoReplacement {
  // Returning false lets write_record_sorted write every member's own value.
  bool operator()(std::string_view, Writer&) const { return false; }
};

// The record as write_sorted writes it: its keys in ascending order. Before
// each member's value is written, `replace(key, w)` may write a value of its
// own in its place and return true (the sync route blanks credentials so).
template <class T, class Replace, class... M>
void write_record_sorted(Writer& w, const T& v, const std::tuple<Field<T, M>...>& fields, Replace&& replace) {
  constexpr std::size_t n = sizeof...(M);
  // Field indices sorted by key, built on first use for each instantiation. Fields declared b, a,
  // c give 1, 0, 2.
  static const std::array<std::size_t, n> order = [&] {
    std::array<std::string_view, n> names{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((names[i++] = f.name), ...); }, fields);
    std::array<std::size_t, n> index{};
    for (std::size_t k = 0; k < n; ++k) index[k] = k;
    std::sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return index;
  }();
  w.begin_object();
  // For each position in key order, the fold walks to the field with that index (n squared
  // checks). The members' types differ, so the fields cannot sit in one array that could be
  // indexed.
  for (const std::size_t wanted : order) {
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (i++ != wanted) return;
                w.key(f.name);
                // replace is called after the key is written, and the member is written only when
                // replace writes nothing.
                if (!replace(f.name, w)) write_sorted(w, v.*(f.member));
              }(),
              ...);
        },
        fields);
  }
  w.end_object();
}

template <class T, class... M>
Value record_value(const T& v, const std::tuple<Field<T, M>...>& fields) {
  // Object sorts the keys, so the Value has them in ascending order whatever the declaration
  // order.
  Object o;
  std::apply([&](const auto&... f) { (o.insert_or_assign(std::string(f.name), to_value(v.*(f.member))), ...); },
             fields);
  return Value(std::move(o));
}

// ---- unit enums ----

// "unknown variant `x`, expected one of `A`, `B`, `C`" / "`A` or `B`" / "`A`".
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t n);
// On success, index is the position of the matched name in `names`.
Status read_unit_enum(Reader& r, std::size_t& index, const std::string_view* names, std::size_t n);

// ---- documents ----

// Reads a whole document from text: the value, then only white space.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  if (auto st = read(r, out); !st) return std::unexpected(st.error());
  // finish rejects anything but white space after the value.
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return out;
}

// Reads a dynamic value (messages carry no position).
template <class T>
std::expected<T, Error> from_value(const Value& v) {
  // The Value is dumped and read again in value mode, so one Reader code path serves both; the
  // cost is one full text copy.
  std::string text = v.dump();
  Reader r(text, Reader::Mode::Value);
  T out{};
  if (auto st = read(r, out); !st) return std::unexpected(st.error());
  return out;
}

template <class T>
std::string to_text(const T& v, bool pretty) {
  Writer w(pretty);
  write(w, v);
  return w.take();
}

// Same, reusing `buffer`'s memory for the text (the buffer is taken over).
template <class T>
std::string to_text(const T& v, bool pretty, std::string buffer) {
  Writer w(pretty, std::move(buffer));
  write(w, v);
  return w.take();
}

}  // namespace tolvex::json

// json_fields_of takes a T* only so that each record type gets its own overload. Its tuple is
// built once, on first use. It sits in an anonymous namespace, so the macro must be expanded in
// the record's own source file, where the four hooks use it.
#define TOLVEX_JSON_RECORD_IMPL(T, NAME, ...)                                                 \
  namespace {                                                                                 \
  const auto& json_fields_of(const T*) {                                                      \
    static const auto fields = std::make_tuple(__VA_ARGS__);                                  \
    return fields;                                                                            \
  }                                                                                           \
  }                                                                                           \
  ::tolvex::json::Status json_read(::tolvex::json::Reader& r, T& v) {                         \
    return ::tolvex::json::read_record(r, v, NAME, json_fields_of(static_cast<T*>(nullptr))); \
  }                                                                                           \
  void json_write(::tolvex::json::Writer& w, const T& v) {                                    \
    ::tolvex::json::write_record(w, v, json_fields_of(static_cast<T*>(nullptr)));             \
  }                                                                                           \
  void json_write_sorted(::tolvex::json::Writer& w, const T& v) {                             \
    ::tolvex::json::write_record_sorted(w, v, json_fields_of(static_cast<T*>(nullptr)),       \
                                        ::tolvex::json::NoReplacement{});                     \
  }                                                                                           \
  ::tolvex::json::Value json_value(const T& v) {                                              \
    return ::tolvex::json::record_value(v, json_fields_of(static_cast<T*>(nullptr)));         \
  }

// to_string indexes `names` by the enum's value, so the names must be listed in the order of the
// values 0, 1, 2, and so on. json_read casts the matched position back the same way.
#define TOLVEX_JSON_ENUM_IMPL(T, ...)                                                 \
  std::string_view to_string(T v) {                                                   \
    static constexpr std::string_view names[] = {__VA_ARGS__};                        \
    return names[static_cast<std::size_t>(v)];                                        \
  }                                                                                   \
  ::tolvex::json::Status json_read(::tolvex::json::Reader& r, T& v) {                 \
    static constexpr std::string_view names[] = {__VA_ARGS__};                        \
    std::size_t i = 0;                                                                \
    auto st = ::tolvex::json::read_unit_enum(r, i, names, std::size(names));          \
    if (st) v = static_cast<T>(i);                                                    \
    return st;                                                                        \
  }                                                                                   \
  void json_write(::tolvex::json::Writer& w, const T& v) { w.string(to_string(v)); }  \
  void json_write_sorted(::tolvex::json::Writer& w, const T& v) { json_write(w, v); } \
  ::tolvex::json::Value json_value(const T& v) { return ::tolvex::json::Value(to_string(v)); }
