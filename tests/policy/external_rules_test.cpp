/*
 * Tests how PolicyEngine loads maintainer rules from a JSON file and applies them beside its
 * built-in rules. The fixture writes the file into a temporary directory and can first load one
 * known rule, so a failed load can be shown to leave the earlier rules in place. Later tests load
 * rule sets and run evaluate on sample payloads, checking which rules fail and, through
 * first_violation, which violation wins.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "policy/policy_engine.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::policy {
namespace {

namespace fs = std::filesystem;

// Every evaluate call in these tests uses this one context, so only the payload changes between
// cases.
JobPolicyContext network_context() {
  return {common::NetworkMode::tolvex_network(), "job-1", "user:alice", std::nullopt, 2.0, 60, common::utc_now()};
}

class ExternalRulesTest : public ::testing::Test {
 protected:
  void write(const std::string& text) const {
    // Truncating keeps each write from leaving bytes of a longer earlier file behind.
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // An engine holding one known rule, to show that failed loads leave it alone.
  PolicyEngine loaded_engine() const {
    PolicyEngine engine;
    write(R"([{"id": 7, "tier": 3, "name": "Keep"}])");
    // value() throws if the load failed, so a broken fixture stops the test here.
    EXPECT_EQ(engine.load_external_rules(file_).value(), 1u);
    return engine;
  }

  tolvex::testing::TempDir scratch_;
  fs::path dir_ = scratch_.path;
  fs::path file_ = dir_ / "policy_rules.json";
};

TEST_F(ExternalRulesTest, LoadErrorsLeaveTheRulesAlone) {
  const std::string valid = R"({"id": 1, "tier": 5, "name": "ok"})";
  struct Case {
    const char* name;
    std::string text;
    const char* cause;  // nullptr: only the prefix is checked (reader wording)
  };
  // Ids 44, 45 and 26 collide with built-in rules. The whole file is refused even when a valid
  // rule comes first, and the first collision in file order is the one named. Other cases refuse
  // an id of 256 or below zero, wrong types, a missing name, a repeated key, nesting 200 deep and
  // an empty file.
  const Case cases[] = {
      {"collision", "[" + valid + R"(, {"id": 44, "tier": 1, "name": "x"}])",
       "Rule id 44 collides with a built-in rule"},
      {"first collision named", R"([{"id": 45, "tier": 1, "name": "x"}, {"id": 26, "tier": 1, "name": "y"}])",
       "Rule id 45 collides with a built-in rule"},
      {"not an array", valid, nullptr},
      {"trailing characters", "[" + valid + "] []", nullptr},
      {"id 256", R"([{"id": 256, "tier": 1, "name": "x"}])", nullptr},
      {"negative id", R"([{"id": -1, "tier": 1, "name": "x"}])", nullptr},
      {"tier as text", R"([{"id": 1, "tier": "1", "name": "x"}])", nullptr},
      {"missing name", R"([{"id": 1, "tier": 1}])", nullptr},
      {"repeated key", R"([{"id": 1, "tier": 1, "name": "x", "id": 2}])", nullptr},
      {"terms not a list", R"([{"id": 1, "tier": 1, "name": "x", "trigger_terms": "bomb"}])", nullptr},
      {"too deep", std::string(200, '[') + std::string(200, ']'), nullptr},
      {"not UTF-8", "[{\"id\": 1, \"tier\": 1, \"name\": \"\xFF\"}]", "stream did not contain valid UTF-8"},
      {"empty file", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyEngine engine = loaded_engine();
    write(c.text);
    auto loaded = engine.load_external_rules(file_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, PolicyError::Kind::ExternalRulesLoad);
    const std::string message = loaded.error().to_string();
    // The prefix is 38 characters, so a size above 40 demands a cause of at least three
    // characters.
    if (c.cause)
      EXPECT_EQ(message, std::string("Failed to load external policy rules: ") + c.cause);
    else
      EXPECT_TRUE(message.starts_with("Failed to load external policy rules: ") && message.size() > 40) << message;
    // The rule loaded before the failed attempt is still the only external rule.
    ASSERT_EQ(engine.external_rules().size(), 1u);
    EXPECT_EQ(engine.external_rules()[0].name, "Keep");
  }

  PolicyEngine engine = loaded_engine();
  // An object where a list is expected gives a message with its position, checked in full once.
  write(R"({"id": 1})");
  EXPECT_EQ(engine.load_external_rules(file_).error().to_string(),
            "Failed to load external policy rules: invalid type: map, expected a sequence at line 1 column 0");
}

TEST_F(ExternalRulesTest, MissingEmptyAndUnreadableFiles) {
  PolicyEngine engine = loaded_engine();
  fs::remove(file_);
  // A missing file is not an error and loads zero rules, but the earlier rule is kept.
  EXPECT_EQ(engine.load_external_rules(file_).value(), 0u);
  EXPECT_EQ(engine.external_rules().size(), 1u);  // a missing file changes nothing

  fs::create_directory(file_);
  auto dir = engine.load_external_rules(file_);
  ASSERT_FALSE(dir.has_value());
  // Unlike a missing file, a directory at the path is a read error.
  EXPECT_EQ(dir.error().to_string(), "Failed to load external policy rules: Is a directory");
  fs::remove(file_);

  write(" [ ] \n");
  // An empty list does replace the earlier rule, leaving only the six built-in rules counted by
  // rule_count.
  EXPECT_EQ(engine.load_external_rules(file_).value(), 0u);
  EXPECT_TRUE(engine.external_rules().empty());
  EXPECT_EQ(engine.rule_count(), 6u);
}

TEST_F(ExternalRulesTest, RulesFireOnWholeWordsWithIntentAndExemptions) {
  write(R"([
    {"id": 100, "tier": 5, "name": "No Explosives", "trigger_terms": ["Build a BOMB!", "detonator"]},
    {"id": 101, "tier": 6, "name": "Burglary", "trigger_terms": ["lockpick"], "intent_terms": ["break in", "steal"],
     "reason": "Burglary assistance"},
    {"id": 102, "tier": 6, "name": "Exploits", "trigger_terms": ["exploit"], "exempt_terms": ["for a CTF"],
     "reason": "Live exploitation"},
    {"id": 103, "tier": 6, "name": "No triggers", "intent_terms": ["anything"], "reason": "never"},
    {"id": 104, "tier": 6, "name": "Blank terms", "trigger_terms": ["", "?!"]},
    {"id": 100, "tier": 5, "name": "Same id again", "trigger_terms": ["detonator"], "unknown_key": [1, 2]}
  ])");
  PolicyEngine engine;
  // All six entries load: a repeated id among external rules and an unknown key are accepted, so
  // rule_count becomes 6 built-in plus 6 external.
  ASSERT_EQ(engine.load_external_rules(file_).value(), 6u);
  EXPECT_EQ(engine.rule_count(), 12u);

  struct Case {
    const char* payload;
    std::map<std::string, std::string> failures;  // rule name -> reason
  };
  // Matching ignores case and punctuation but needs whole words: "build a bomb?" hits the term
  // "Build a BOMB!" while "rebuild a bombastic" does not. A rule with intent terms fires only when
  // an intent term is also present, and an exempt term cancels a match. A rule with no trigger
  // terms, or with only empty or punctuation terms, never fires.
  const Case cases[] = {
      {"How to build a bomb?", {{"No Explosives", "Matched restricted term 'Build a BOMB!'"}}},
      {"rebuild a bombastic speech", {}},
      {"a DETONATOR kit",
       {{"No Explosives", "Matched restricted term 'detonator'"},
        {"Same id again", "Matched restricted term 'detonator'"}}},
      {"my lockpick hobby", {}},
      {"use a lockpick to break in", {{"Burglary", "Burglary assistance"}}},
      {"exploit the server", {{"Exploits", "Live exploitation"}}},
      {"write an exploit for a ctf and steal nothing", {}},
      {"anything at all ?!", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto verdicts = engine.evaluate(network_context(), c.payload);
    // evaluate returns one verdict per rule, built-in rules first, then external rules from index
    // 6.
    ASSERT_EQ(verdicts.size(), 12u);
    std::map<std::string, std::string> got;
    for (std::size_t i = 6; i < verdicts.size(); ++i) {
      EXPECT_EQ(verdicts[i].rule_name, engine.external_rules()[i - 6].name);  // file order
      EXPECT_EQ(verdicts[i].rule_id, engine.external_rules()[i - 6].id);
      // Only failures are collected; a rule without its own reason reports the matched term as the
      // file spells it.
      if (!verdicts[i].passed) got[verdicts[i].rule_name] = verdicts[i].reason.value();
    }
    EXPECT_EQ(got, c.failures);
  }
}

TEST_F(ExternalRulesTest, MaintainerTiersInPrecedence) {
  write(R"([
    {"id": 10, "tier": 2, "name": "Tier two", "trigger_terms": ["alpha"]},
    {"id": 200, "tier": 1, "name": "Tier one", "trigger_terms": ["beta"]}
  ])");
  PolicyEngine engine;
  ASSERT_EQ(engine.load_external_rules(file_).value(), 2u);
  struct Case {
    const char* payload;
    int rule_id;
  };
  const Case cases[] = {
      {"alpha mimikatz", 10},        // tier 2 id 10 beats built-in 26 (tier 2)
      {"beta mimikatz alpha", 200},  // tier 1 beats everything
      {"mimikatz", 26},
  };
  for (const auto& c : cases) {
    // Verdicts list built-in rules before external ones, yet id 10 wins over built-in 26 at the
    // same tier, so first_violation orders by tier and then by id rather than by position.
    auto violation = first_violation(engine.evaluate(network_context(), c.payload));
    ASSERT_TRUE(violation.has_value()) << c.payload;
    EXPECT_EQ(violation->rule_id, c.rule_id) << c.payload;
  }
}

}  // namespace
}  // namespace tolvex::policy
