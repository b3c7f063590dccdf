// Web grounding: what a prompt is looked up as, how replies become grounding
// text, and the look-up through a fake curl (canned replies, failures, a child
// that outlives the time-out).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/web_grounding.hpp"
#include "engine_support.hpp"
#include "support/net_support.hpp"

namespace tolvex::engine {
namespace {

TEST(WebGrounding, TextHelpers) {
  // Every byte outside letters, digits and -_.~ becomes %XX in upper-case hex. A space becomes %20
  // rather than +, and a two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(percent_encode("a+b & c?"), "a%2Bb%20%26%20c%3F");
  EXPECT_EQ(percent_encode("x-y_z.~"), "x-y_z.~");
  EXPECT_EQ(percent_encode("AC/DC"), "AC%2FDC");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  // Letters are kept, including multibyte ones such as é; digits, spaces, apostrophes and
  // punctuation are dropped.
  EXPECT_EQ(keep_alphabetic_chars("it's 4 caf\xc3\xa9s!"), "itscaf\xc3\xa9s");
  // Matching ignores case and also fires inside a longer word, as "Grandstory" shows. Plain
  // questions are not long-form.
  const std::pair<const char*, bool> long_form[] = {
      {"Please TELL ME A fact", true}, {"Grandstory", true},       {"What is gravity?", false},
      {"draw a red fox", true},        {"write python code", true}, {"Who won?", false},
  };
  for (const auto& [text, want] : long_form) EXPECT_EQ(is_long_form_request(text), want) << text;
}

TEST(WebGrounding, PlanForPrompt) {
  struct Case {
    const char* prompt;
    std::optional<GroundingPlan> want;
  };
  // Each plan holds the prompt with surrounding space and trailing punctuation stripped, an
  // optional dictionary word, and the lower-cased search term. Long-form prompts and prompts with
  // no letters get no plan. Multi-word subjects, the single letter x and the bare word
  // "definition" get no dictionary word.
  const Case cases[] = {
      {"?!", std::nullopt},
      {"   ", std::nullopt},
      {"Write a story about a dragon.", std::nullopt},
      {"What is a cat?", GroundingPlan{"What is a cat", "cat", "cat"}},
      {"define serendipity", GroundingPlan{"define serendipity", "serendipity", "serendipity"}},
      {"what does serendipity mean", GroundingPlan{"what does serendipity mean", "serendipity", "serendipity"}},
      {"What is photosynthesis", GroundingPlan{"What is photosynthesis", "photosynthesis", "photosynthesis"}},
      {"who is albert einstein", GroundingPlan{"who is albert einstein", std::nullopt, "albert einstein"}},
      {"define x", GroundingPlan{"define x", std::nullopt, "x"}},
      {"what is the meaning of life", GroundingPlan{"what is the meaning of life", "life", "life"}},
      {"Meaning?!.", GroundingPlan{"Meaning", "ing", "ing"}},
      {"where is Paris, France!?", GroundingPlan{"where is Paris, France", std::nullopt, "paris, france"}},
      {"tell me about Paris", std::nullopt},  // "tell me a" is a long-form phrase
      {"  definition  ", GroundingPlan{"definition", std::nullopt, "definition"}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_grounding(c.prompt), c.want) << c.prompt;
}

TEST(WebGrounding, DictionaryReply) {
  // Definitions come from the first two entries of each meaning, so n3 and v3 are dropped. g1
  // appears alone because the second general entry has no definition. A meaning without
  // partOfSpeech is labelled general, only n1 carries an example, and a1 is left out of the text.
  const std::string four_meanings =
      R"([{"meanings":[
        {"partOfSpeech":"noun",
         "definitions":[{"definition":"n1","example":"e1"},{"definition":"n2"},{"definition":"n3"}]},
        {"definitions":[{"definition":"g1"},{"example":"no definition"},{"definition":"g3"}]},
        {"partOfSpeech":"verb","definitions":[{"definition":"v1"},{"definition":"v2"},{"definition":"v3"}]},
        {"partOfSpeech":"adj","definitions":[{"definition":"a1"}]}]},
        {"meanings":[]}])";
  EXPECT_EQ(dictionary_grounding("cat", four_meanings),
            "Lexical Definition for \"cat\":\n\n"
            "\u2022 [noun] n1 (e.g. \"e1\")\n\u2022 [noun] n2\n\u2022 [general] g1\n"
            "\u2022 [verb] v1\n\u2022 [verb] v2");
  // An empty array, an error object, a meaning with no definitions and unparsable text all give no
  // grounding.
  EXPECT_EQ(dictionary_grounding("cat", "[]"), std::nullopt);
  EXPECT_EQ(dictionary_grounding("cat", R"({"title":"No Definitions Found"})"), std::nullopt);
  EXPECT_EQ(dictionary_grounding("cat", R"([{"meanings":[{"partOfSpeech":"noun","definitions":[]}]}])"),
            std::nullopt);
  EXPECT_EQ(dictionary_grounding("cat", "not json"), std::nullopt);
}

TEST(WebGrounding, SearchTitleChoice) {
  auto reply = [](const std::string& results) { return R"j({"query":{"search":[)j" + results + "]}}"; };
  struct Case {
    const char* name;
    const char* search;
    std::string reply;
    std::optional<std::string> want;
  };
  // A title marked (film) is passed over unless the search mentions a movie, and so is a result
  // whose snippet calls it a drama. If none of the first five results is taken, the first title is
  // returned. A first result with no title, an empty list or a missing query object yields
  // nothing.
  const Case cases[] = {
      {"first result", "gravity", reply(R"j({"title":"Gravity","snippet":"force"})j"), "Gravity"},
      {"film page passed over", "gravity",
       reply(R"j({"title":"Gravity (film)"},{"title":"Gravity","snippet":"force"})j"), "Gravity"},
      {"media query keeps the film", "gravity movie", reply(R"j({"title":"Gravity (film)"},{"title":"Gravity"})j"),
       "Gravity (film)"},
      {"drama snippet passed over", "heat",
       reply(R"j({"title":"Heat","snippet":"an American drama by"},{"title":"Heat (physics)","snippet":"energy"})j"),
       "Heat (physics)"},
      {"none taken: the first title", "x",
       reply(R"j({"title":"X (band)"},{"title":"X disambiguation"},{"snippet":"no title"})j"), "X (band)"},
      {"only five looked at", "y",
       reply(R"j({"title":"Y (film)"},{"title":"Y (song)"},{"title":"Y (album)"},{"title":"Y (series)"},)j"
             R"j({"title":"Y (band)"},{"title":"Y"})j"),
       "Y (film)"},
      {"first without title", "z", reply(R"j({"snippet":"s"},{"title":"Z"})j"), std::nullopt},
      {"empty search", "z", reply(""), std::nullopt},
      {"no query object", "z", R"j({"search":[]})j", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_search_title(c.search, c.reply), c.want) << c.name;
}

TEST(WebGrounding, SummaryReply) {
  // A non-empty description goes in asterisks on its own line, followed by a blank line and the
  // extract. An empty or non-string extract gives nothing.
  EXPECT_EQ(summary_grounding("Rain", R"({"extract":"Water falls.","description":"weather"})"),
            "Knowledge Grounding: Rain\n*weather*\n\nWater falls.");
  EXPECT_EQ(summary_grounding("Rain", R"({"extract":"Water falls.","description":""})"),
            "Knowledge Grounding: Rain\nWater falls.");
  EXPECT_EQ(summary_grounding("Rain", R"({"extract":"","description":"weather"})"), std::nullopt);
  EXPECT_EQ(summary_grounding("Rain", R"({"extract":5})"), std::nullopt);
}

// Runs the real web_grounding_lookup against FakeCurl, which serves canned replies by URL and
// records each URL it is asked for. Tests can therefore check both the returned text and the order
// of requests.
class WebLookup : public ::testing::Test {
 protected:
  WebLookup() {
    options = EngineOptions::defaults();
    options.lookup_timeout = std::chrono::seconds(20);  // a loaded machine may be slow to run the fake curl
  }
  std::optional<std::string> lookup(const std::string& prompt) {
    return io.run(web_grounding_lookup(options, prompt));
  }
  EngineOptions options;
  testing::FakeCurl curl;
  tolvex::testing::IoRunner io{1};
};

TEST_F(WebLookup, DictionaryAnswersSingleWords) {
  curl.reply(dictionary_url(options, "cat"),
             R"([{"meanings":[{"partOfSpeech":"noun","definitions":[{"definition":"A small feline."}]}]}])");
  EXPECT_EQ(lookup("What is a cat?"), "Lexical Definition for \"cat\":\n\n\u2022 [noun] A small feline.");
  // A dictionary hit ends the look-up after one request.
  EXPECT_EQ(curl.urls(), std::vector<std::string>{"https://api.dictionaryapi.dev/api/v2/entries/en/cat"});
}

TEST_F(WebLookup, FailedDictionaryFallsThroughToTheEncyclopedia) {
  curl.reply(search_url(options, "photosynthesis"), R"({"query":{"search":[{"title":"Photo synthesis"}]}})");
  curl.reply(summary_url(options, "Photo synthesis"), R"({"extract":"Light to sugar.","description":"process"})");
  EXPECT_EQ(lookup("What is photosynthesis"), "Knowledge Grounding: Photo synthesis\n*process*\n\nLight to sugar.");
  // The dictionary URL is tried first and fails, because it has no canned reply. Then come the
  // search and the summary of the chosen title, whose space is encoded as %20.
  EXPECT_EQ(curl.urls(),
            (std::vector<std::string>{
                "https://api.dictionaryapi.dev/api/v2/entries/en/photosynthesis",
                "https://en.wikipedia.org/w/api.php?action=query&list=search&srsearch=photosynthesis&format=json&utf8=1"
                "&srlimit=1",
                "https://en.wikipedia.org/api/rest_v1/page/summary/Photo%20synthesis"}));
}

TEST_F(WebLookup, NothingWithoutRequestsForEmptyAndLongFormPrompts) {
  for (const char* p : {"?!", "   ", "Write a story about a dragon.", "draw a cat"})
    EXPECT_EQ(lookup(p), std::nullopt) << p;
  // Prompts that get no plan never reach curl.
  EXPECT_TRUE(curl.urls().empty());
}

TEST_F(WebLookup, FailuresAndHangsYieldNothing) {
  curl.reply(search_url(options, "albert einstein"), R"({"query":{"search":[{"title":"Albert Einstein"}]}})");
  // The summary is missing (curl fails): nothing.
  EXPECT_EQ(lookup("who is albert einstein"), std::nullopt);
  // With curl failing outright, the look-up still returns nothing rather than an error.
  curl.mode("fail");
  EXPECT_EQ(lookup("who is albert einstein"), std::nullopt);
  curl.mode("sleep");
  // The sleeping child would run for 10 s. The 300 ms time-out must end the look-up well before
  // that, and the 5 s bound checks it.
  options.lookup_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup("who is albert einstein"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the child's 10 s
}

}  // namespace
}  // namespace tolvex::engine
