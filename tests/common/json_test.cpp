/*
 * These tests cover the JSON layer. They check the text forms of numbers, and building and writing
 * values whose object keys come out in byte order. They check parsing, with errors that carry a
 * line and column, and the nesting limit. They also check typed records declared with macros: each
 * is read from text or from an already parsed value, and written back. to_text keeps the declared
 * field order, while the value form sorts keys. write_sorted must give exactly the text of the
 * value form in both layouts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/number_text.hpp"
#include "common/records.hpp"

namespace tolvex::json {
namespace {

using common::debug_f64;
using common::display_f64;
using common::json_f32;
using common::json_f64;

TEST(NumberText, Forms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* json;
    const char* display;
    const char* debug;
  };
  // json_f64 always marks a float with ".0" or an exponent and writes non-finite values as null.
  // display_f64 spells numbers out in full and drops the ".0". debug_f64 matches json except that
  // it names NaN and the infinities. The cases place the switch points: json writes 1e-5 as
  // "0.00001" but 1e-6 as "1e-6", and 1e16 as "1e16" but 9999999999999998.0 in full. debug already
  // writes 1e-5 with an exponent.
  const Case cases[] = {
      {1e16, "1e16", "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998", "9999999999999998.0"},
      {1.5e16, "1.5e16", "15000000000000000", "1.5e16"},
      {1e-5, "0.00001", "0.00001", "1e-5"},
      {1e-6, "1e-6", "0.000001", "1e-6"},
      {1e-7, "1e-7", "0.0000001", "1e-7"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {0.0, "0.0", "0", "0.0"},
      {42.0, "42.0", "42", "42.0"},
      {12.5, "12.5", "12.5", "12.5"},
      {1000.0, "1000.0", "1000", "1000.0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {static_cast<double>(0.4f), "0.4000000059604645", "0.4000000059604645", "0.4000000059604645"},
      {static_cast<double>(0.55f), "0.550000011920929", "0.550000011920929", "0.550000011920929"},
      {-2.5e-8, "-2.5e-8", "-0.000000025", "-2.5e-8"},
      {nan, "null", "NaN", "NaN"},
      {inf, "null", "inf", "inf"},
      {-inf, "null", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_f64(c.v), c.json) << c.json;
    EXPECT_EQ(display_f64(c.v), c.display) << c.json;
    EXPECT_EQ(debug_f64(c.v), c.debug) << c.json;
  }
  // json_f32 gives the shortest text that reads back as the same float, so 0.55f becomes "0.55". A
  // value holds a double, so the same float dumps with all its widened digits.
  EXPECT_EQ(json_f32(0.55f), "0.55");
  EXPECT_EQ(json_f32(0.4f), "0.4");
  EXPECT_EQ(json_f32(40.5f), "40.5");
  EXPECT_EQ(Value(0.55f).dump(), "0.550000011920929");  // widened in a value
  EXPECT_EQ(Value(std::nan("")).dump(), "null");
}

TEST(JsonValue, KeysSortedByteOrderAndWriters) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array();
  v["alpha"].push_back(-3);
  v["alpha"].push_back(2.0);
  v["Beta"] = "x\"\n\x01\xC3\xA9";
  v["\xC3\xA9"] = nullptr;
  v["empty"] = Value::object();
  EXPECT_EQ(v.dump(), R"({"Beta":"x\"\n\u0001é","alpha":[-3,2.0],"empty":{},"zeta":1,"é":null})");
  EXPECT_EQ(v.dump_pretty(),
            "{\n  \"Beta\": \"x\\\"\\n\\u0001é\",\n  \"alpha\": [\n    -3,\n    2.0\n  ],\n  \"empty\": {},\n"
            "  \"zeta\": 1,\n  \"é\": null\n}");
}

// Strings are scanned eight bytes at a time: a byte that needs escaping is
// found at any position of a long text, and the bytes around it (space, DEL,
// UTF-8, punctuation next to '"' and '\\' in value) are copied as they are.
TEST(JsonValue, EscapesFoundAtEveryPositionOfLongTexts) {
  struct Case {
    std::string byte;
    std::string written;
  } cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"},     {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
               {" ", " "},       {"\x7f", "\x7f"},     {"\xC3\xA9", "\xC3\xA9"}, {"!", "!"},            {"#", "#"},
               {"[", "["},       {"]", "]"}};
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 20; ++at) {
      // Each byte is tried at every offset from 0 to 19 of a text of about 20 bytes. That covers
      // every lane of more than two eight-byte chunks, and the short tail after them.
      const std::string text = std::string(at, 'a') + c.byte + std::string(19 - at, 'b');
      EXPECT_EQ(Value(text).dump(), "\"" + std::string(at, 'a') + c.written + std::string(19 - at, 'b') + "\"")
          << c.written << " at " << at;
    }
  }
}

TEST(JsonParse, KindsAndLaterDuplicateWins) {
  // "a" appears twice and the later array replaces the 5. An integral number written with an
  // exponent (1e2) is a Float, and -0 also parses as a Float, which is why it dumps as "-0.0".
  auto v = parse(R"( {"a": 5, "b": -5, "c": 5.0, "d": 1e2, "a": [true, null, "\u00e9\ud83d\ude00"], "e": -0} )");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)["b"].kind(), Kind::Int);
  EXPECT_EQ((*v)["c"].kind(), Kind::Float);
  EXPECT_EQ((*v)["d"].kind(), Kind::Float);
  EXPECT_EQ((*v)["e"].dump(), "-0.0");
  EXPECT_EQ((*v)["a"].dump(), "[true,null,\"é😀\"]");
  // 18446744073709551615, the largest u64, stays an unsigned integer. One more no longer fits and
  // becomes a Float rather than an error.
  EXPECT_EQ(parse("18446744073709551615")->kind(), Kind::UInt);
  EXPECT_EQ(parse("18446744073709551616")->kind(), Kind::Float);
}

TEST(JsonValue, MemberTreatsNullAsMissingAndOnlyFalseSwitchesOff) {
  struct Case {
    const char* doc;
    const char* member;  // the dump of member(doc, "k"), nullptr when missing
    bool on;
  } cases[] = {
      {R"({"k":false})", "false", false}, {R"({"k":true})", "true", true},   {R"({"k":null})", nullptr, true},
      {R"({"k":"false"})", "\"false\"", true}, {R"({"k":0})", "0", true}, {R"({"k":[]})", "[]", true},
      {R"({"j":false})", nullptr, true},  {R"([false])", nullptr, true},  {"false", nullptr, true},
  };
  // member gives nullptr for a null member, for a missing one, and when the document is not an
  // object. on_unless_false is off only for boolean false, so the string "false", 0 and [] all
  // leave it on.
  for (const auto& c : cases) {
    auto v = parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    const Value* m = member(*v, "k");
    if (c.member == nullptr)
      EXPECT_EQ(m, nullptr) << c.doc;
    else
      EXPECT_EQ(m ? m->dump() : "<missing>", c.member) << c.doc;
    EXPECT_EQ(on_unless_false(*v, "k"), c.on) << c.doc;
  }
}

TEST(JsonParse, ErrorsWithPositions) {
  struct Case {
    std::string text;
    const char* message;
  };
  // On EOF the column is the number of characters consumed, so "" gives column 0 and "   " gives
  // 3. Other errors point at the offending character, as "[1 2]" points at the 2 in column 4. A
  // leading byte-order mark is refused, not skipped.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.message) << c.text;
  }
}

// 128 levels of nesting parse and 129 do not, so the limit is exactly 128.
TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // A deep document is refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

struct Inner {
  std::uint8_t small = 0;
  std::optional<std::uint64_t> maybe;
  bool operator==(const Inner&) const = default;
};
// count and rate are declared with field_default, so a missing member keeps these initial values.
// Inner::maybe is optional and may be absent; the other fields are required.
struct Outer {
  std::string name;
  std::vector<Inner> items;
  std::uint32_t count = 365;  // defaulted
  double rate = 0.5;          // defaulted
  bool operator==(const Outer&) const = default;
};
TOLVEX_JSON_RECORD(Inner);
TOLVEX_JSON_RECORD(Outer);
// The name given here appears in error messages ("struct Inner with 2 elements"). The order of the
// fields fixes both the array form and the member order of to_text.
TOLVEX_JSON_RECORD_IMPL(Inner, "Inner", field("small", &Inner::small), field("maybe", &Inner::maybe))
TOLVEX_JSON_RECORD_IMPL(Outer, "Outer", field("name", &Outer::name), field("items", &Outer::items),
                        field_default("count", &Outer::count), field_default("rate", &Outer::rate))

TEST(JsonRecords, ReadFromTextMessages) {
  struct Case {
    std::string text;
    const char* message;  // nullptr: reads fine
  };
  // The array form takes fields by position, and trailing defaulted fields may be left out:
  // ["a",[]] reads, but ["a"] does not. Unknown members such as "extra" are skipped. Positions
  // point at the last character of the offending value, as "count":-1 ends at column 33. An
  // integer out of range is an invalid value, a float where an integer is wanted is an invalid
  // type, and an extra array element is reported as trailing characters.
  const Case cases[] = {
      {R"({"name":"a","items":[]})", nullptr},
      {R"({"items":[],"name":"a","extra":{"deep":[1,2]}})", nullptr},
      {R"(["a",[]])", nullptr},
      {R"(["a",[],7,1])", nullptr},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a"})", "missing field `items` at line 1 column 12"},
      {R"({"name":"a","name":"b","items":[]})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5,"items":[]})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null,"items":[]})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"name":"a","items":[],"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"name":"a","items":[],"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"name":"a","items":[],"count":365.0})",
       "invalid type: floating point `365.0`, expected u32 at line 1 column 36"},
      {R"({"name":"a","items":[],"count":null})", "invalid type: null, expected u32 at line 1 column 35"},
      {R"({"name":"a","items":[{"small":300}]})", "invalid value: integer `300`, expected u8 at line 1 column 33"},
      {R"({"name":"a","items":[{"small":20.0}]})",
       "invalid type: floating point `20.0`, expected u8 at line 1 column 34"},
      {R"({"name":"a","items":[[1]]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 24"},
      {R"({"name":"a","items":[[1,null,3]]})", "trailing characters at line 1 column 30"},
      {R"({"name":"a","items":[[1,null,]]})", "trailing comma at line 1 column 30"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 4 elements at line 1 column 5"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Outer at line 1 column 1"},
      {R"({"name":"a","items":[]} x)", "trailing characters at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Outer>(c.text);
    if (!c.message) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
  // items[0] has no "maybe", so it reads as nullopt; count is absent, so it keeps its default of
  // 365.
  auto ok = from_text<Outer>(R"({"name":"a","items":[{"small":1},{"small":2,"maybe":9}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 365u);
  EXPECT_EQ(ok->items[1].maybe, 9u);
  EXPECT_FALSE(ok->items[0].maybe);
}

TEST(JsonRecords, ReadFromValue) {
  struct Case {
    std::string text;
    const char* message;
  };
  // A parsed value holds no positions, so these messages have none. Too many array elements are
  // reported as a length error, "expected fewer elements in array".
  const Case cases[] = {
      {R"(["a",[],1,2,3])", "invalid length 5, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 4 elements"},
      {R"({"name":"a"})", "missing field `items`"},
      {R"(true)", "invalid type: boolean `true`, expected struct Outer"},
  };
  for (const auto& c : cases) {
    auto r = from_value<Outer>(*parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
  // A repeated key was already resolved by the parse: the later one counts.
  auto later = from_value<Outer>(*parse(R"({"name":"a","name":"b","items":[]})"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->name, "b");
}

TEST(JsonRecords, WriteOrders) {
  Outer o{"n", {{1, std::nullopt}, {2, 3}}, 7, 0.25};
  // to_text writes members in declared order (name, items, count, rate) and an empty optional as
  // null. The value form sorts them: count, items, name, rate. Both forms read back to an equal
  // record.
  EXPECT_EQ(to_text(o, false), R"({"name":"n","items":[{"small":1,"maybe":null},{"small":2,"maybe":3}],"count":7,"rate":0.25})");
  EXPECT_EQ(to_value(o).dump(), R"({"count":7,"items":[{"maybe":null,"small":1},{"maybe":3,"small":2}],"name":"n","rate":0.25})");
  EXPECT_EQ(from_text<Outer>(to_text(o, true)), o);
  EXPECT_EQ(from_value<Outer>(to_value(o)), o);
}

// write_sorted writes, in both layouts, the very text of the value form: keys
// in byte order at every level (records, std::map, std::unordered_map), a
// 32-bit float widened as the value holds it, NaN and infinities as null.
template <class T>
void expect_value_text(const T& v, const char* what) {
  // Both the compact and the pretty layout must equal the value form's dump.
  for (bool pretty : {false, true}) {
    Writer w(pretty);
    write_sorted(w, v);
    EXPECT_EQ(w.text(), pretty ? to_value(v).dump_pretty() : to_value(v).dump()) << what;
  }
}

TEST(JsonRecords, WriteSortedIsTheTextOfTheValueForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Outer o{"quote \" line\n ctl\x01 \xc3\xa9", {{1, std::nullopt}, {255, 18446744073709551615ull}}, 0, -0.0};
  expect_value_text(o, "record whose keys are declared out of order");
  expect_value_text(std::map<std::string, Outer>{{"b", o}, {"B", {}}, {"\xc3\xa9", o}, {"", o}, {"a b", {}}},
                    "map of records");
  std::unordered_map<std::string, double> scattered;
  const double numbers[] = {nan, inf, -inf, -0.0, 1e21, 1e16, 0.1, 2.5e-7, 12.5, 9999999999999998.0, 5e-324};
  // k*7919%101 scatters the keys so that hash order differs from byte order. Because 7919 and 101
  // share no factor, the eleven keys stay distinct: k=1 gives "k41", k=2 "k82", k=3 "k22". Byte
  // order then puts "k22" and "k25" before "k3".
  for (std::size_t k = 0; k < std::size(numbers); ++k) scattered["k" + std::to_string(k * 7919 % 101)] = numbers[k];
  expect_value_text(scattered, "unordered map");
  // These floats are widened to double before writing, 3.4e38f sits near the float maximum, and
  // nullopt is written as null.
  expect_value_text(std::vector<std::optional<float>>{0.1f, std::nullopt, 3.4e38f, -1.5f}, "widened floats");
  expect_value_text(
      std::map<std::string, std::vector<std::int64_t>>{{"n", {-1, std::numeric_limits<std::int64_t>::min(), 0, 7}}},
      "signed integers");
  // Times are checked both at millisecond precision and one nanosecond past the epoch.
  expect_value_text(std::vector<common::UtcTime>{common::UtcTime(std::chrono::milliseconds(1'780'000'000'120)),
                                                 common::UtcTime(std::chrono::nanoseconds(1))},
                    "times");
  expect_value_text(*parse(R"({"z":[1,-2,3.5,{"b":null,"a":true}],"a":"x"})"), "a value");
  common::MobileContributorPolicy policy;
  policy.monthly_cellular_cap_mb = 512;
  policy.max_thermal_limit_c = 41.3f;
  expect_value_text(policy, "record with enums, a float and an optional");
  common::NetworkBootstrapInfo info;
  info.seed_nodes = {"s1", "s2"};
  // These records hold enums, 32-bit floats, optionals and nested records, so every member is
  // written through the same sorted path as the value form.
  info.active_peers = {{"n1", "k", "e", "r", 7.7f, true, {}}};
  info.total_network_vram_gb = 0.3f;
  expect_value_text(info, "record holding records");
}

}  // namespace
}  // namespace tolvex::json
