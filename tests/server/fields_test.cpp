// Request field readers, reply builders and the throttle.
#include <gtest/gtest.h>

#include <cmath>

#include "server/fields.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"

namespace tolvex::server {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced directly, so every text passed here must be valid JSON.
json::Value body(std::string_view text) { return *json::parse(text); }

// Keys are tried in order, and the first one holding a value of the wanted type wins; a null or
// mistyped value is skipped like an absent key.
TEST(Fields, FallbackReaders) {
  auto from = [](std::string_view text) {
    auto b = body(text);
    return body_text(b, {"from", "from_user"});
  };
  // An empty string is still text, so it wins over the fallback key.
  EXPECT_EQ(from(R"({"from":"","from_user":"alice"})"), "");
  EXPECT_EQ(from(R"({"from":5,"from_user":"alice"})"), "alice");
  EXPECT_EQ(from(R"({"from":null,"from_user":"alice"})"), "alice");
  EXPECT_EQ(from(R"({"from_user":7})"), std::nullopt);
  // A chain of three keys goes on past every absent or mistyped one.
  EXPECT_EQ(body_text(body(R"({"password":1,"seed_phrase":"s"})"), {"credential", "password", "seed_phrase"}), "s");

  // One body serves several readers, each with its own key chain.
  auto days = body(R"({"days":-3,"dimension":-3,"expires_in_days":2,"reward":"5","requested_credits":4})");
  EXPECT_EQ(body_i64(days, {"threshold_days", "days"}), -3);
  // -3 cannot be unsigned, so "dimension" is skipped and nothing is left to try.
  EXPECT_EQ(body_u64(days, {"matrix_dim", "dimension"}), std::nullopt);
  // A number written with a decimal point is not read as an integer, even when its value is whole.
  EXPECT_EQ(body_u64(body(R"({"dimension":256.0})"), {"matrix_dim", "dimension"}), std::nullopt);
  EXPECT_EQ(body_u64(body(R"({"dimension":256})"), {"matrix_dim", "dimension"}), 256u);
  // "valid_hours" is absent, so the day count is used and converted: 2 days × 24 = 48 hours.
  EXPECT_EQ(body_hours(days, "valid_hours", "expires_in_days"), 48.0);
  EXPECT_EQ(body_f64(days, {"credits", "reward"}), std::nullopt);  // a number sent as text is absent
  EXPECT_EQ(body_f64(days, {"amount", "requested_credits"}), 4.0);
  // The largest unsigned 64-bit value is out of signed range, so it reads as absent.
  EXPECT_EQ(body_i64(body(R"({"n":18446744073709551615})"), "n"), std::nullopt);
  EXPECT_EQ(body_i64(body(R"({"n":3.0})"), "n"), std::nullopt);
  // A body that is not an object yields nothing for any key.
  EXPECT_EQ(body_text(body("[1]"), "n"), std::nullopt);

  QueryMap q{{"user_id", "u1"}};
  EXPECT_EQ(query_value(q, {"account_id", "user_id"}), "u1");
  // Query values follow the same first-present rule, so an empty first value wins.
  EXPECT_EQ(query_value(QueryMap{{"account_id", ""}, {"user_id", "u1"}}, {"account_id", "user_id"}), "");
}

// The unsigned parser takes an optional "+" and digits only; 2^64 overflows by one and is
// rejected.
TEST(Fields, NumberTexts) {
  struct U64Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } u64_cases[] = {{"+42", 42},
                   {"42", 42},
                   {"-1", std::nullopt},
                   {"4 2", std::nullopt},
                   {"", std::nullopt},
                   {"+", std::nullopt},
                   {"18446744073709551616", std::nullopt},
                   {"18446744073709551615", 18446744073709551615ull},
                   {" 1", std::nullopt}};
  // Streaming the text names the failing case in the test output.
  for (const auto& c : u64_cases) EXPECT_EQ(parse_u64_field(std::string(c.text)), c.value) << c.text;
  EXPECT_EQ(parse_u64_field(std::nullopt), std::nullopt);

  struct F64Case {
    const char* text;
    std::optional<double> value;
  } f64_cases[] = {{"1.5", 1.5},           {"-2", -2.0},        {"+.5", 0.5},          {"3.", 3.0},
                   {"1e3", 1000.0},        {"2E-2", 0.02},      {"1e400", INFINITY},   {"-inf", -INFINITY},
                   {"Infinity", INFINITY}, {"", std::nullopt},  {" 1", std::nullopt},  {"0x10", std::nullopt},
                   {"1e", std::nullopt},   {".", std::nullopt}, {"1,5", std::nullopt}, {"nan(1)", std::nullopt}};
  // Overflow gives infinity, and infinity words are accepted, while hex, commas, a bare dot, an
  // unfinished exponent and a NaN payload are rejected.
  for (const auto& c : f64_cases) EXPECT_EQ(parse_f64_field(std::string(c.text)), c.value) << c.text;
  // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ could not
  // match it.
  auto nan = parse_f64_field(std::string("NaN"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  // The match ignores case but not extra characters, so a trailing space fails.
  EXPECT_TRUE(is_android_platform("Android"));
  EXPECT_TRUE(is_android_platform("ANDROID"));
  EXPECT_FALSE(is_android_platform("android "));
  EXPECT_FALSE(is_android_platform("ios"));
}

// Each key is allowed again 4 s after its last allowed request; refused requests do not restart
// the wait, so "a" refused at 3900 ms is still allowed at 4000 ms, and "b" runs independently.
TEST(Fields, ThrottleWindow) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  auto now = t0;
  // The clock lambda captures `now` by reference, so the loop sets the time the throttle sees.
  RequestThrottle throttle([&] { return now; });
  struct Step {
    std::chrono::milliseconds at;
    const char* key;
    bool allowed;
  } steps[] = {
      {0ms, "a", true},     {2000ms, "a", false}, {3900ms, "a", false}, {4000ms, "a", true},
      {4001ms, "b", true},  {7999ms, "a", false}, {8000ms, "a", true},  {68001ms, "a", true},  // forgotten after 60 s
      {68002ms, "b", true},
  };
  for (const auto& s : steps) {
    now = t0 + s.at;
    EXPECT_EQ(throttle.allow(s.key), s.allowed) << s.key << " at " << s.at.count();
  }
}

TEST(Fields, ReplyBuilders) {
  // Content-Length counts the bytes of the JSON body, and the body's keys come out in sorted
  // order.
  EXPECT_EQ(reply_bytes(error_response(403, "Forbidden: Cross-origin request rejected.")),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, "
            "Authorization\r\nContent-Length: 69\r\nConnection: close\r\n\r\n"
            R"({"error":"Forbidden: Cross-origin request rejected.","success":false})");
  json::Value v = json::Value::object();
  v["success"] = true;
  // A whole double keeps its ".0" when serialized.
  v["balance"] = 2.0;
  // "é" is sent unescaped as two UTF-8 bytes, and both count toward the 61 bytes.
  v["account_id"] = "é";
  // NaN is written as null.
  v["ratio"] = std::nan("");
  auto bytes = reply_bytes(json_response(200, v));
  EXPECT_TRUE(
      bytes.ends_with("Content-Length: 61\r\nConnection: close\r\n\r\n"
                      R"({"account_id":"é","balance":2.0,"ratio":null,"success":true})"))
      << bytes;
  // An unknown code gets the number, a space and an empty reason.
  for (auto [code, text] : {std::pair{200, "200 OK"},
                            {400, "400 Bad Request"},
                            {401, "401 Unauthorized"},
                            {404, "404 Not Found"},
                            {429, "429 Too Many Requests"},
                            {500, "500 Internal Server Error"},
                            {599, "599 "}})
    EXPECT_EQ(status_text(static_cast<std::uint16_t>(code)), text);
}

TEST(Fields, HeadEndAndLength) {
  // The "\n\n" at offset 5 comes first, yet the "\r\n\r\n" at offset 8 sets the head size.
  EXPECT_EQ(find_head_end("GET /\n\nA\r\n\r\n")->head_size, 8u);  // "\r\n\r\n" anywhere wins
  // With bare newlines the body starts after the second "\n", at offset 12.
  EXPECT_EQ(find_head_end("GET /\nA: b\n\nrest")->body_start, 12u);
  EXPECT_FALSE(find_head_end("GET /\r\nA: b\r\n"));
  // A terminator split between two reads is found when only the new bytes are searched.
  EXPECT_EQ(find_head_end("GET /\r\n\r\n", 7)->body_start, 9u);
  EXPECT_EQ(announced_content_length("POST / HTTP/1.1\r\nContent-Length: 12\r\nX: y"), 12u);
  // The header name ignores case, and spaces and a "+" around the value are accepted.
  EXPECT_EQ(announced_content_length("POST /\r\ncontent-length:  +7 \r\n"), 7u);
  // Text after a further colon is ignored, unlike trailing letters, which make the value
  // unreadable.
  EXPECT_EQ(announced_content_length("POST /\r\nContent-Length: 7: junk"), 7u);
  // Zero is a real length, distinct from none announced.
  EXPECT_EQ(announced_content_length("POST /\r\nContent-Length: 0"), 0u);
  // None announced: no line, or the last one unreadable.
  EXPECT_EQ(announced_content_length("POST /\r\nContent-Length: 5\r\nContent-Length: 1x"), std::nullopt);
  // Only the whole header name matches, not one that ends with it.
  EXPECT_EQ(announced_content_length("POST /\r\nX-Content-Length: 5"), std::nullopt);
  // A length beyond the 64-bit range counts as not announced.
  EXPECT_EQ(announced_content_length("POST /\r\nContent-Length: 18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace tolvex::server
