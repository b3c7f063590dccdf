/*
 * Checks how a ledger state and its records turn into text and back: the pretty file form with
 * fields in declaration order, the compact value form with keys sorted, defaults for absent
 * fields, the positional array form, sync replies, times outside the nanosecond clock, and the
 * messages of failed reads. Most tests build the state with hand_built_state(), compare written
 * text with fixed strings, and read it back expecting an equal state. Faults read from text carry
 * a line and column; the same faults read from an already parsed value carry only the message.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "ledger/records.hpp"

namespace tolvex::ledger {
namespace {

// The text must parse, because the result is dereferenced without a check; it is used only with
// fixed valid times.
common::UtcTime at(const char* text) { return *common::parse_rfc3339(text); }

// Fills several kinds of record with values that test the writer: a fractional grant balance,
// quotes to escape, amounts of 1e16 and 2e12, a charge of 1e-7, and times with no fraction and
// with three, six and nine fraction digits.
LedgerState hand_built_state() {
  LedgerState s;
  AccountRecord a;
  a.account_id = "acct-1";
  a.balance = 250;
  a.welcome_grant_balance = 0.5;
  a.last_active_at = at("2026-03-01T08:05:09Z");
  a.email = "a@x.example";
  a.first_name = "Ann \"Q\"";
  a.mobile = "+15550001";
  s.accounts.emplace(a.account_id, a);
  s.loan_tranches.emplace("loan-1", LoanTrancheRecord{"loan-1", "reserve:ai_treasury", 1e16, 1e16, "ops", "ACTIVE",
                                                      at("2026-03-01T08:05:09.250Z"), std::nullopt});
  s.transactions.push_back({"tx-genesis-001", "system:genesis", "reserve:central", 2e12,
                            "GENESIS_CONSTITUTIONAL_MINT", at("2026-03-01T08:05:09.000001Z")});
  s.mobile_grants.emplace("+15550001", at("2026-03-01T08:05:09.123456789Z"));
  s.verified_emails.emplace("a@x.example", true);
  s.tolvex_compute_charge_pct = 1e-7;
  // The challenge is stored both as the current one for its target and as the first entry of that
  // target's history.
  OtpChallengeRecord c{"a@x.example", std::string(64, 'f'), "login", at("2026-03-01T08:15:09Z"), 2};
  s.otp_challenges.emplace(c.target, c);
  s.otp_history[c.target].push_back(c);
  return s;
}

// The ledger file form: declaration order, two-space indent, numbers as the
// reader expects them, no final line feed.
TEST(LedgerDocument, GoldenFileText) {
  // Fields the state left at their defaults still appear (mobile_cooldown_days 365, both share
  // percentages 0.5, empty containers); 250 and 2e12 are written as 250.0 and 2000000000000.0,
  // while 1e16 and 1e-7 stay in exponent form, and each time keeps the fraction digits it was
  // built with.
  const char* expected = R"({
  "accounts": {
    "acct-1": {
      "account_id": "acct-1",
      "balance": 250.0,
      "welcome_grant_balance": 0.5,
      "is_dormant": false,
      "last_active_at": "2026-03-01T08:05:09Z",
      "password_hash": null,
      "email": "a@x.example",
      "first_name": "Ann \"Q\"",
      "last_name": null,
      "mobile": "+15550001",
      "role": "Contributor",
      "upi_id": null,
      "paypal_id": null
    }
  },
  "loan_tranches": {
    "loan-1": {
      "tranche_id": "loan-1",
      "borrower_account": "reserve:ai_treasury",
      "principal": 1e16,
      "remaining_balance": 1e16,
      "purpose": "ops",
      "status": "ACTIVE",
      "created_at": "2026-03-01T08:05:09.250Z",
      "repaid_at": null
    }
  },
  "transactions": [
    {
      "tx_id": "tx-genesis-001",
      "from_account": "system:genesis",
      "to_account": "reserve:central",
      "amount": 2000000000000.0,
      "tag": "GENESIS_CONSTITUTIONAL_MINT",
      "timestamp": "2026-03-01T08:05:09.000001Z"
    }
  ],
  "blocks": [],
  "mobile_cooldown_days": 365,
  "mobile_grants": {
    "+15550001": "2026-03-01T08:05:09.123456789Z"
  },
  "verified_emails": {
    "a@x.example": true
  },
  "tolvex_compute_charge_pct": 1e-7,
  "network_ops_share_pct": 0.5,
  "ai_dev_share_pct": 0.5,
  "grant_requests": {},
  "market_listings": [],
  "network_offers": [],
  "offer_claim_logs": [],
  "feedback_entries": [],
  "otp_challenges": {
    "a@x.example": {
      "target": "a@x.example",
      "code_hash": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "purpose": "login",
      "expires_at": "2026-03-01T08:15:09Z",
      "failed_attempts": 2
    }
  },
  "otp_history": {
    "a@x.example": [
      {
        "target": "a@x.example",
        "code_hash": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "purpose": "login",
        "expires_at": "2026-03-01T08:15:09Z",
        "failed_attempts": 2
      }
    ]
  }
})";
  // Both directions hold: the built state writes exactly this text, and this text reads back to an
  // equal state.
  LedgerState s = hand_built_state();
  EXPECT_EQ(s.to_pretty_text(), expected);
  auto back = LedgerState::from_json(std::string_view(expected));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

TEST(LedgerDocument, ValueFormSortsKeysAndReadsBack) {
  LedgerState s = hand_built_state();
  // The value form orders keys by name, so account_id, balance and email open the account and
  // verified_emails closes the document, unlike the declaration order of the file form.
  json::Value v = s.to_json();
  std::string text = v.dump();
  EXPECT_TRUE(text.starts_with(R"({"accounts":{"acct-1":{"account_id":"acct-1","balance":250.0,"email":)")) << text;
  EXPECT_TRUE(text.ends_with(R"("verified_emails":{"a@x.example":true}})")) << text;
  // Seventeen top-level members, the same count the array-form errors name.
  EXPECT_EQ(v.as_object().size(), 17u);
  auto back = LedgerState::from_json(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

// Only these four members are required; every other top-level field takes its default.
constexpr const char* kMinimal = R"({"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[]})";

TEST(LedgerDocument, MinimalDocumentTakesDefaults) {
  auto s = LedgerState::from_json(std::string_view(kMinimal));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, LedgerState{});
  EXPECT_EQ(s->mobile_cooldown_days, 365u);
  EXPECT_EQ(s->tolvex_compute_charge_pct, 0.01);
  // An array holding only the first four positions reads the same way, with the remaining fields
  // defaulted.
  auto arr = LedgerState::from_json(std::string_view("[{},{},[],[]]"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, LedgerState{});
}

// A sync reply gives its state only when "success" is true and the state reads;
// the state read from the reply's text equals the one read through a value.
TEST(LedgerDocument, SyncReplyReading) {
  // The state text is spliced into each reply body, so a reply that reads must give exactly
  // hand_built_state().
  const std::string state = hand_built_state().to_json().dump();
  struct Case {
    const char* name;
    std::string body;
    bool gives_state;
  } cases[] = {
      {"keys in any order, other members ignored",
       R"( {"timestamp":"2026-03-01T08:05:09Z","ledger_state":)" + state + R"(,"success":true} )", true},
      {"success before the state", R"({"success":true,"ledger_state":)" + state + "}", true},
      {"success false", R"({"success":false,"ledger_state":)" + state + "}", false},
      {"success as text", R"({"success":"true","ledger_state":)" + state + "}", false},
      {"no success", R"({"ledger_state":)" + state + "}", false},
      {"no ledger_state", R"({"success":true})", false},
      {"null ledger_state", R"({"success":true,"ledger_state":null})", false},
      {"state that does not read", R"({"success":true,"ledger_state":{"accounts":{}}})", false},
      {"array form", "[true," + state + "]", false},
      {"trailing characters", R"({"success":true,"ledger_state":)" + state + "} x", false},
      {"not JSON", "{not json", false},
      {"empty body", "", false},
  };
  // The cases show the rules: the reply must be one object, with spaces around it allowed and
  // nothing else after it; success must be the boolean true and may come before or after
  // ledger_state; ledger_state must be present, not null, and a state that reads on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = LedgerState::from_sync_reply(c.body);
    ASSERT_EQ(read.has_value(), c.gives_state);
    if (read) {
      EXPECT_EQ(*read, hand_built_state());
    }
  }
}

// A ledger holding times the nanosecond clock cannot hold (a far-off expiry,
// an account idle since before 1677, which another node may have written)
// reads through every road, the file text, a peer's value and the sync reply,
// with those times at the nearer end of the clock, and writes them back so.
TEST(LedgerDocument, TimesBeyondTheClockReadAsItsEnds) {
  // The added offer brings a far expiry and a half-second creation time, giving more distinct time
  // strings to edit.
  LedgerState s = hand_built_state();
  s.network_offers.push_back({"offer-far", "USER", "Far", 5, true, at("2030-01-01T00:00:00Z"),
                              at("2026-03-01T08:05:09.5Z"), "NONE", "ALL", {}});
  std::string text = s.to_pretty_text();
  // Asserts that the searched string occurs exactly once, so each edit changes only the intended
  // field.
  auto swap = [&](std::string_view from, std::string_view to) {
    const auto pos = text.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    ASSERT_EQ(text.find(from, pos + 1), std::string::npos) << from;
    text.replace(pos, from.size(), to);
  };
  // A year past 2262 lies beyond the latest time the clock holds.
  swap(R"("2030-01-01T00:00:00Z")", R"("4052-01-02T03:04:05Z")");
  // Even after its +05:30 offset this is before 1677, so it reads as the earliest time.
  swap(R"("2026-03-01T08:05:09Z")", R"("1600-01-01T00:00:00+05:30")");  // the account's last_active_at
  // Second 60 of that minute falls after 23:47:16.854775807, past the clock's end.
  swap(R"("2026-03-01T08:05:09.123456789Z")", R"("2262-04-11T23:47:60Z")");  // a mobile grant, by a leap second

  // Only the three edited times differ from the built state, each pinned to its nearer end.
  LedgerState expected = s;
  expected.network_offers.back().expires_at = common::kLatestTime;
  expected.accounts.at("acct-1").last_active_at = common::kEarliestTime;
  expected.mobile_grants.at("+15550001") = common::kLatestTime;

  // The same text is read three ways: as file text, as a parsed value like one a peer sends, and
  // wrapped in a sync reply.
  auto from_file = LedgerState::from_json(std::string_view(text));
  ASSERT_TRUE(from_file) << from_file.error().to_string();
  EXPECT_EQ(*from_file, expected);
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  auto from_peer = LedgerState::from_json(*value);
  ASSERT_TRUE(from_peer) << from_peer.error().to_string();
  EXPECT_EQ(*from_peer, expected);
  auto from_sync = LedgerState::from_sync_reply(R"({"success":true,"ledger_state":)" + text + "}");
  ASSERT_TRUE(from_sync);
  EXPECT_EQ(*from_sync, expected);

  // Writing the pinned times gives the clock's end values to the nanosecond, and that text reads
  // back unchanged.
  const std::string written = from_file->to_pretty_text();
  EXPECT_NE(written.find(R"("expires_at": "2262-04-11T23:47:16.854775807Z")"), std::string::npos);
  EXPECT_NE(written.find(R"("last_active_at": "1677-09-21T00:12:43.145224192Z")"), std::string::npos);
  auto again = LedgerState::from_json(std::string_view(written));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);

  // A time that is not one at all still makes the document unreadable.
  std::string broken = text;
  // Swapping the final Z for a space keeps the length at 20 but leaves a string that is no time at
  // all, which fails the read instead of being pinned.
  broken.replace(broken.find("4052-01-02T03:04:05Z"), 20, "4052-01-02T03:04:05 ");
  EXPECT_FALSE(LedgerState::from_json(std::string_view(broken)));
  EXPECT_FALSE(LedgerState::from_sync_reply(R"({"success":true,"ledger_state":)" + broken + "}"));
}

// Reading the file text: the first fault wins and its message carries the position.
TEST(LedgerDocument, TextReadFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The seventeen positional fields in declaration order, plus one extra element.
  const std::string eighteen = "[{},{},[],[],365,{},{},0.01,0.5,0.5,{},[],[],[],[],{},{},1]";
  // Field names match by exact case, a byte-order mark is refused at its first byte, the integer
  // field refuses 365.0, -1 and 4294967296 (2^32), and a repeated key is an error in text; a
  // too-long array is reported as trailing characters here but as an invalid length when read from
  // a value.
  const Case cases[] = {
      {"{}", "missing field `accounts` at line 1 column 2"},
      {R"({"accounts":{},"loan_tranches":{},"transactions":[]})", "missing field `blocks`"},
      {R"({"accounts":{},"accounts":{}})", "duplicate field `accounts`"},
      {R"({"Accounts":{},"loan_tranches":{},"transactions":[],"blocks":[]})", "missing field `accounts`"},
      {"[{},{},[]]", "invalid length 3, expected struct LedgerState with 17 elements"},
      {eighteen, "trailing characters"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct LedgerState"},
      {R"({"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[],"mobile_grants":null})",
       "invalid type: null"},
      {R"({"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[],"mobile_cooldown_days":365.0})",
       "invalid type"},
      {R"({"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[],"mobile_cooldown_days":-1})",
       "invalid value"},
      {R"({"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[],"mobile_cooldown_days":4294967296})",
       "invalid value"},
      {std::string(kMinimal) + " x", "trailing characters"},
      {R"({"accounts":{"a":{"account_id":"a","welcome_grant_balance":0,"is_dormant":false,"last_active_at":"2026-03-01T08:05:09Z"}},"loan_tranches":{},"transactions":[],"blocks":[]})",
       "missing field `balance`"},
      {R"({"accounts":{"a":{"account_id":"a","balance":1,"balance":2}},"loan_tranches":{},"transactions":[],"blocks":[]})",
       "duplicate field `balance`"},
  };
  // The message need only contain the expected words, since the text form appends a position, and
  // the line must never be 0.
  for (const auto& c : cases) {
    auto s = LedgerState::from_json(std::string_view(c.text));
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().to_string().find(c.message), std::string::npos) << c.text << " -> " << s.error().to_string();
    EXPECT_NE(s.error().line, 0u) << c.text;
  }
}

// The same faults read from a parsed value give the bare message, matched exactly.
TEST(LedgerDocument, ValueReadFailuresCarryNoPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct LedgerState"},
      {"[{},{},[]]", "invalid length 3, expected struct LedgerState with 17 elements"},
      {"[{},{},[],[],365,{},{},0.01,0.5,0.5,{},[],[],[],[],{},{},1]",
       "invalid length 18, expected fewer elements in array"},
      {R"({"loan_tranches":{}})", "missing field `accounts`"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto s = LedgerState::from_json(*v);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.message);
  }
  // A key given twice in a received text keeps its later value.
  auto v = json::parse(R"({"accounts":{"a":{}},"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[]})");
  ASSERT_TRUE(v);
  auto s = LedgerState::from_json(*v);
  ASSERT_TRUE(s) << s.error().to_string();
  // The duplicate-key check therefore applies only when reading text; parsing into a value kept
  // the empty accounts that came second.
  EXPECT_TRUE(s->accounts.empty());
}

// Record reading rules: defaults, optional fields, array forms.
TEST(LedgerRecords, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The first case shows a time with an offset normalised to UTC and an unknown member skipped; an
  // array needs the five required positions and at most thirteen in all; role may be left out but
  // not null; member names match by exact case.
  const Case accounts[] = {
      {R"({"account_id":"a","balance":250,"welcome_grant_balance":0,"is_dormant":false,"last_active_at":"2026-03-01T10:05:09+02:00","note":{"x":[1]}})",
       nullptr},
      {R"(["a",250,0,false,"2026-03-01T08:05:09Z"])", nullptr},
      {R"(["a",250,0,false])", "invalid length 4, expected struct AccountRecord with 13 elements"},
      {R"(["a",250,0,false,"2026-03-01T08:05:09Z",null,null,null,null,null,"Contributor",null,null,1])",
       "invalid length 14, expected fewer elements in array"},
      {R"({"account_id":"a","balance":250,"welcome_grant_balance":0,"is_dormant":false,"last_active_at":"2026-03-01T08:05:09Z","role":null})",
       "invalid type: null"},
      {R"({"welcome_grant_balance":0,"is_dormant":false,"last_active_at":"2026-03-01T08:05:09Z"})",
       "missing field `account_id`"},
      {R"({"account_id":"a","Balance":1,"welcome_grant_balance":0,"is_dormant":false,"last_active_at":"2026-03-01T08:05:09Z"})",
       "missing field `balance`"},
  };
  // A good record must read with its defaults (role Contributor, no password hash) and write every
  // optional field, null ones included.
  for (const auto& c : accounts) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto r = json::from_value<AccountRecord>(*v);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error().to_string();
      EXPECT_EQ(r->balance, 250.0);
      EXPECT_EQ(r->role, "Contributor");
      EXPECT_FALSE(r->password_hash);
      EXPECT_EQ(common::rfc3339(r->last_active_at), "2026-03-01T08:05:09Z");
      std::string written = json::to_text(*r, false);
      EXPECT_NE(written.find(R"("balance":250.0)"), std::string::npos);
      EXPECT_NE(written.find(R"("paypal_id":null)"), std::string::npos);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }

  // The loan array form needs all eight positions, so seven elements ending at created_at fail.
  auto loan = json::parse(R"(["l","reserve:ai_treasury",1,1,"p","ACTIVE","2026-03-01T08:05:09Z"])");
  EXPECT_EQ(json::from_value<LoanTrancheRecord>(*loan).error().to_string(),
            "invalid length 7, expected struct LoanTrancheRecord with 8 elements");
  auto listing = json::parse(R"(["m","s",1,1,1,"SELL",null])");
  EXPECT_EQ(json::from_value<MarketListingRecord>(*listing).error().to_string(),
            "invalid length 8, expected struct MarketListingRecord with 10 elements");
  // An offer object may leave out claimed_by, but setting it to null makes the read fail.
  auto offer = json::parse(
      R"({"id":"o","offer_kind":"NODE","title":"t","credits":1,"active":true,"expires_at":"2026-03-01T08:05:09Z","created_at":"2026-03-01T08:05:09Z","repeat_interval":"","target_filter":""})");
  ASSERT_TRUE(json::from_value<NetworkOfferRecord>(*offer));
  (*offer)["claimed_by"] = json::Value();
  EXPECT_FALSE(json::from_value<NetworkOfferRecord>(*offer));
  // failed_attempts must be a whole number from 0 up to below 2^32, so 2^32 itself, -1 and 1.5 are
  // all refused.
  for (const char* bad : {"4294967296", "-1", "1.5"}) {
    auto otp = json::parse(std::string(R"({"target":"t","code_hash":"h","purpose":"p","expires_at":"2026-03-01T08:05:09Z","failed_attempts":)") + bad + "}");
    EXPECT_FALSE(json::from_value<OtpChallengeRecord>(*otp)) << bad;
  }
  // A four-element challenge array reads, with failed_attempts defaulting to 0.
  auto otp = json::parse(R"(["t","h","p","2026-03-01T08:05:09Z"])");
  auto r = json::from_value<OtpChallengeRecord>(*otp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failed_attempts, 0u);
}

}  // namespace
}  // namespace tolvex::ledger
