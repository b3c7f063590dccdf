/*
 * Checks how the shared records, ids and times read and write as text: policy and record JSON with
 * exact error messages, field order and number forms, int8 quantisation of activations, the forms
 * of network modes and ids, and RFC 3339 and RFC 2822 time text out to both ends of the signed
 * 64-bit nanosecond count. The parsers return a value holding either the result or an error, whose
 * to_string() carries the reader's position; the tests compare those texts word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <regex>

#include "common/activation.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "common/records.hpp"
#include "common/time.hpp"

namespace tolvex::common {
namespace {

using json::from_text;
using json::from_value;
using json::to_text;
using json::to_value;

TEST(MobilePolicy, ReadingRules) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // A policy reads as an object with named fields or as a 7-element array in field order, and an
  // enum reads as a bare string or as an object of one key with a null value. The null fourth
  // element is the optional cellular cap; 300 is past the u8 range, and 20.0 is refused as a u8
  // because it is written as a floating point number.
  const Case cases[] = {
      {R"({"form_factor":"Laptop","network_policy":"AnyNetwork","power_policy":"AllowBattery",)"
       R"("min_battery_floor_pct":15,"max_thermal_limit_c":40.5,"allocated_cores":4})",
       nullptr},
      {R"(["Laptop","AnyNetwork","AllowBattery",null,15,40.5,4])", nullptr},
      {R"([{"Laptop":null},"AnyNetwork","AllowBattery",null,15,40.5,4])", nullptr},
      {R"(["Laptop","AnyNetwork","AllowBattery",null,15,40.5])",
       "invalid length 6, expected struct MobileContributorPolicy with 7 elements at line 1 column 51"},
      {R"(["laptop","AnyNetwork","AllowBattery",null,15,40.5,4])",
       "unknown variant `laptop`, expected one of `Desktop`, `Laptop`, `Mobile`, `Server` at line 1 column 9"},
      {R"(["Laptop","wifi","AllowBattery",null,15,40.5,4])",
       "unknown variant `wifi`, expected `WiFiOnly` or `AnyNetwork` at line 1 column 16"},
      {R"([null,"AnyNetwork","AllowBattery",null,15,40.5,4])", "expected value at line 1 column 2"},
      {R"(["Laptop","AnyNetwork","AllowBattery",null,300,40.5,4])",
       "invalid value: integer `300`, expected u8 at line 1 column 46"},
      {R"(["Laptop","AnyNetwork","AllowBattery",null,20.0,40.5,4])",
       "invalid type: floating point `20.0`, expected u8 at line 1 column 47"},
      {R"({"form_factor":"Laptop","network_policy":"AnyNetwork","power_policy":"AllowBattery",)"
       R"("min_battery_floor_pct":15,"max_thermal_limit_c":40.5})",
       "missing field `allocated_cores` at line 1 column 138"},
  };
  for (const auto& c : cases) {
    auto p = from_text<MobileContributorPolicy>(c.text);
    if (!c.error) {
      ASSERT_TRUE(p) << c.text << ": " << p.error().to_string();
      EXPECT_EQ(p->form_factor, FormFactor::Laptop);
      EXPECT_FALSE(p->monthly_cellular_cap_mb);
      // 40.5 is exact in a float, so exact equality holds.
      EXPECT_EQ(p->max_thermal_limit_c, 40.5f);
      continue;
    }
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().to_string(), c.error);
  }
}

TEST(MobilePolicy, PrettyRoundTripAndValue) {
  MobileContributorPolicy p{FormFactor::Mobile, NetworkPolicy::WiFiOnly, PowerPolicy::ChargingOnly, std::nullopt,
                            20, 0.55f, 2};
  // The pretty form indents by two spaces, writes the absent cap as null and prints 0.55 in the
  // shortest form that reads back as the same float.
  std::string text = to_text(p, true);
  EXPECT_EQ(text,
            "{\n  \"form_factor\": \"Mobile\",\n  \"network_policy\": \"WiFiOnly\",\n  \"power_policy\": "
            "\"ChargingOnly\",\n  \"monthly_cellular_cap_mb\": null,\n  \"min_battery_floor_pct\": 20,\n  "
            "\"max_thermal_limit_c\": 0.55,\n  \"allocated_cores\": 2\n}");
  EXPECT_EQ(from_text<MobileContributorPolicy>(text), p);
  // The value holds the float widened to a double, so its dump shows the float's error; reading it
  // back narrows it to 0.55f again, which is why the next round trip still compares equal.
  EXPECT_EQ(to_value(p)["max_thermal_limit_c"].dump(), "0.550000011920929");
  EXPECT_EQ(from_value<MobileContributorPolicy>(to_value(p)), p);
}

TEST(SharedRecords, KeyOrderAndRoundTrips) {
  PeerNodeRecord peer{"node-1", "ab", "1.2.3.4:4040", "Contributor", 8.0f, false,
                      *parse_rfc3339("2025-01-02T03:04:05.120Z")};
  std::string v = to_value(peer).dump();
  // The value's keys come out sorted: endpoint, is_seed and last_seen_at come before node_id. The
  // time keeps its three fractional digits.
  EXPECT_TRUE(v.starts_with(R"({"endpoint":"1.2.3.4:4040","is_seed":false,"last_seen_at":"2025-01-02T03:04:05.120Z")"))
      << v;
  // Reading accepts another offset for the same instant (08:34:05+05:30 is 03:04:05Z), ".12" for
  // ".120", an integer for the float field, and ignores the unknown key "x".
  auto back = from_text<PeerNodeRecord>(
      R"({"node_id":"node-1","public_key":"ab","endpoint":"1.2.3.4:4040","role":"Contributor",)"
      R"("vram_total_gb":8,"is_seed":false,"last_seen_at":"2025-01-02T08:34:05.12+05:30","x":[1]})");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, peer);

  ExecutedJobRecord job{"job-1", "AI Inference", "1.2s", 5, "COMPLETED", "now"};
  auto job_back = from_text<ExecutedJobRecord>(R"({"id":"job-1","type":"AI Inference","duration":"1.2s",)"
                                               R"("reward":5,"status":"COMPLETED","time":"now"})");
  EXPECT_EQ(job_back, job);
  // The text form keeps the fields in their declared order, unlike the sorted value dump, and
  // writes the float reward 5 as 5.0.
  EXPECT_EQ(to_text(job, false),
            R"({"id":"job-1","type":"AI Inference","duration":"1.2s","reward":5.0,"status":"COMPLETED","time":"now"})");

  auto payload = from_text<ActivationTensorPayload>(
      R"({"session_id":"s","sequence_step":1,"layer_start":0,"layer_end":3,"total_layers":16,"dimension":2,)"
      R"("scale_factor":0.5,"quantized_bytes":[253,4],"timestamp_ms":9})");
  ASSERT_TRUE(payload);
  // Each byte is a two's-complement int8 times the scale: 253 is -3, giving -1.5, and 4 gives 2.0.
  EXPECT_EQ(payload_activations(*payload), (std::vector<float>{-1.5f, 2.0f}));
  auto negative = from_text<ActivationTensorPayload>(
      R"({"session_id":"s","sequence_step":1,"layer_start":0,"layer_end":3,"total_layers":16,"dimension":2,)"
      R"("scale_factor":0.5,"quantized_bytes":[-3,4],"timestamp_ms":9})");
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().message.starts_with("invalid value: integer `-3`, expected u8"));
}

TEST(NetworkModeText, Forms) {
  EXPECT_EQ(NetworkMode::pure_byoh().to_string(), "PureBYOH");
  EXPECT_EQ(NetworkMode::tolvex_network().to_string(), "TolvexNetwork");
  EXPECT_EQ(NetworkMode::hybrid(0.5).to_string(), "Hybrid { byoh_ratio: 0.5 }");
  EXPECT_EQ(NetworkMode::hybrid(1).to_string(), "Hybrid { byoh_ratio: 1.0 }");
  EXPECT_EQ(NetworkMode::hybrid(0).to_string(), "Hybrid { byoh_ratio: 0.0 }");
  // Whole ratios get a ".0" (1 gives 1.0), and a small one is written in exponent form without
  // padding.
  EXPECT_EQ(NetworkMode::hybrid(1e-5).to_string(), "Hybrid { byoh_ratio: 1e-5 }");
}

TEST(Quantisation, Table) {
  struct Case {
    std::vector<float> in;
    std::vector<std::uint8_t> bytes;
    float scale;
  };
  // The scale is the largest magnitude over 127, and each byte is value/scale rounded and stored
  // as int8. In the fourth case -0.5·127 = -63.5 rounds to -64, stored as 192, and 0.25·127 =
  // 31.75 gives 32. In the fifth, the scale is 254/127 = 2, and 1/2 = 0.5 rounds away from zero to
  // 1. Empty, all-zero and tiny input give scale 1, and NaN takes no part in the maximum and
  // becomes 0.
  const Case cases[] = {
      {{}, {}, 1.0f},
      {{0.0f, 0.0f}, {0, 0}, 1.0f},
      {{5e-9f}, {0}, 1.0f},
      {{1.0f, -0.5f, 0.25f}, {127, 192, 32}, 1.0f / 127.0f},
      {{254.0f, 1.0f, -254.0f}, {127, 1, 129}, 2.0f},
      {{1.0f, std::nanf("")}, {127, 0}, 1.0f / 127.0f},
  };
  for (const auto& c : cases) {
    auto [bytes, scale] = quantize_int8(c.in);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_FLOAT_EQ(scale, c.scale);
  }
  std::vector<float> values;
  for (int i = 0; i < 4096; ++i) values.push_back(std::sin(static_cast<float>(i)) * 3.7f);
  auto [bytes, scale] = quantize_int8(values);
  auto back = dequantize_int8(bytes, scale);
  // Rounding to the nearest step keeps each value within half a step of the original; the factor
  // leaves room for float error.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_LE(std::fabs(back[i] - values[i]), scale / 2 * 1.0001f);
  // The payload's dimension is the count of values, and there is one byte for each.
  auto p = build_activation_payload("s", 1, 0, 3, 16, values);
  EXPECT_EQ(p.dimension, 4096u);
  EXPECT_EQ(p.quantized_bytes.size(), 4096u);
}

TEST(Ids, Formats) {
  // The part after the prefix is a version-4 UUID without hyphens: 32 hex digits, version nibble
  // 4, variant nibble 8 to b.
  const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  auto a = new_job_id(), b = new_job_id();
  EXPECT_NE(a, b);
  for (auto& [id, prefix] : std::vector<std::pair<std::string, std::string>>{
           {a, "job-"}, {new_node_id(), "node-"}, {new_loan_id(), "loan-"}}) {
    ASSERT_TRUE(id.starts_with(prefix));
    EXPECT_TRUE(std::regex_match(id.substr(prefix.size()), simple)) << id;
  }
  // "node-" is 5 characters and the UUID part is 32.
  EXPECT_EQ(new_node_id().size(), 37u);
  EXPECT_TRUE(std::regex_match(uuid_v4_hyphenated(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(reserve_network_operations_id(), "reserve:network_operations");
  EXPECT_EQ(founder_account_id(), "account:founder_sovereign");
}

TEST(Time, Rfc3339AndRfc2822) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The fraction is written in groups of three digits, just as many groups as needed: .120,
  // .123456 or .000000001, and none for whole seconds.
  const Case cases[] = {
      {1735787045LL * 1000000000, "2025-01-02T03:04:05Z"},
      {1735787045LL * 1000000000 + 120000000, "2025-01-02T03:04:05.120Z"},
      {1735787045LL * 1000000000 + 123456000, "2025-01-02T03:04:05.123456Z"},
      {1735787045LL * 1000000000 + 1, "2025-01-02T03:04:05.000000001Z"},
      {0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    UtcTime t{std::chrono::nanoseconds(c.ns)};
    EXPECT_EQ(rfc3339(t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), t);
  }
  EXPECT_EQ(parse_rfc3339("2025-01-02T08:34:05+05:30"), parse_rfc3339("2025-01-02T03:04:05Z"));
  // Refused: a date with no time, month 13, 30 February, no zone, a dot with no digits, and
  // trailing text.
  for (const char* bad : {"2025-01-02", "2025-13-02T03:04:05Z", "2025-02-30T03:04:05Z", "2025-01-02T03:04:05",
                          "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05Zx"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  EXPECT_EQ(rfc2822(from_unix_seconds(1057056757)), "Tue, 01 Jul 2003 10:52:37 +0000");
  // An installed clock replaces utc_now until an empty function puts the real clock back.
  set_clock_for_tests([] { return from_unix_seconds(42); });
  EXPECT_EQ(unix_seconds(utc_now()), 42);
  set_clock_for_tests({});
  EXPECT_GT(unix_seconds(utc_now()), 1700000000);
}

// The ends of the nanosecond count, 1677-09-21T00:12:43.145224192Z and
// 2262-04-11T23:47:16.854775807Z: texts at and past them, with offsets and
// leap seconds that cross them. A time past an end is refused by the plain
// reader and read as that end by the clamping one; both ends write back as
// they read.
TEST(Time, EdgesOfTheRange) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kSec = 1'000'000'000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;  // what parse_rfc3339 gives; nothing: refused
    std::int64_t clamped;           // what parse_rfc3339_clamped gives
  };
  // kMax / kSec * kSec cuts the largest count to whole seconds (23:47:16). A :60 second reads as
  // the next minute's :00, so 23:46:60 is 23:47:00, 16 s before that. -00:01 adds a minute and
  // goes past the end.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", kMax, kMax},
      {"2262-04-11T23:47:16.8547758079999Z", kMax, kMax},  // digits past the ninth are cut
      {"2262-04-11T23:47:16Z", kMax / kSec * kSec, kMax / kSec * kSec},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt, kMax},
      {"2262-04-11T23:47:17Z", std::nullopt, kMax},
      {"2262-04-12T00:47:16+01:00", kMax / kSec * kSec, kMax / kSec * kSec},
      {"2262-04-11T23:47:16-00:01", std::nullopt, kMax},
      {"2262-04-11T23:46:60Z", (kMax / kSec - 16) * kSec, (kMax / kSec - 16) * kSec},  // leap second
      {"2262-04-11T23:47:60Z", std::nullopt, kMax},
      {"2262-04-12T00:00:00Z", std::nullopt, kMax},
      {"4052-01-02T03:04:05Z", std::nullopt, kMax},
      {"9999-12-31T23:59:60-23:59", std::nullopt, kMax},
      {"1677-09-21T00:12:43.145224192Z", kMin, kMin},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt, kMin},
      {"1677-09-21T00:12:44Z", kMin / kSec * kSec, kMin / kSec * kSec},
      {"1677-09-21T00:12:43Z", std::nullopt, kMin},
      {"1677-09-21T00:13:44+00:01", kMin / kSec * kSec, kMin / kSec * kSec},
      {"1677-09-21T00:12:44+00:01", std::nullopt, kMin},
      {"1677-09-20T23:59:59-01:00", (kMin / kSec + 2835) * kSec, (kMin / kSec + 2835) * kSec},
      {"1677-09-21T00:12:42.999999999Z", std::nullopt, kMin},
      {"0000-01-01T00:00:00Z", std::nullopt, kMin},
      {"1970-01-01T00:00:60Z", 60 * kSec, 60 * kSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plain = parse_rfc3339(c.text);
    ASSERT_EQ(plain.has_value(), c.ns.has_value());
    if (plain) {
      EXPECT_EQ(plain->time_since_epoch().count(), *c.ns);
    }
    auto clamped = parse_rfc3339_clamped(c.text);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->time_since_epoch().count(), c.clamped);
    // Whatever is read writes a text that reads back the same.
    EXPECT_EQ(parse_rfc3339(rfc3339(*clamped)), clamped);
  }
  // Text that is malformed, rather than only out of range, is refused by both readers: no zone,
  // month 13, and an offset of 24 hours.
  for (const char* bad : {"2262-04-11T23:47:17", "4052-13-02T03:04:05Z", "4052-01-02T03:04:05+24:00"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    EXPECT_FALSE(parse_rfc3339_clamped(bad)) << bad;
  }

  EXPECT_EQ(kEarliestTime.time_since_epoch().count(), kMin);
  EXPECT_EQ(kLatestTime.time_since_epoch().count(), kMax);
  EXPECT_EQ(rfc3339(kEarliestTime), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(rfc3339(kLatestTime), "2262-04-11T23:47:16.854775807Z");
  // The form that writes into a caller's buffer gives the same text.
  TimeText buffer;
  EXPECT_EQ(rfc3339(kEarliestTime, buffer), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(rfc3339(UtcTime(std::chrono::nanoseconds(kMin / kSec * kSec))), "1677-09-21T00:12:44Z");
  // The RFC 2822 form drops the fraction and keeps only whole seconds.
  EXPECT_EQ(rfc2822(kEarliestTime), "Tue, 21 Sep 1677 00:12:43 +0000");
  EXPECT_EQ(rfc2822(kLatestTime), "Fri, 11 Apr 2262 23:47:16 +0000");
}

}  // namespace
}  // namespace tolvex::common
