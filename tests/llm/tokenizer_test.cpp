// The tokenizer on a small hand-made tokenizer.json: every byte is a token, a few whole pre-tokens are in the
// vocab (ignore_merges makes them single ids, so the tests see where the split pattern cut) and a few merges
// show the rank order.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.hpp"
#include "llm/tokenizer.hpp"

namespace tolvex::llm {
namespace {

using nlohmann::json;

// Hand-made fixture that most tests load, either directly or as a JSON document they edit first.
const std::string kFixture = TOLVEX_SOURCE_DIR "/tests/fixtures/tokenizer/tiny_tokenizer.json";

// Parses a fresh copy on each call, so a test can change its document without affecting any other
// test.
json fixture_json() {
  std::ifstream in(kFixture);
  return json::parse(in);
}

// Serializes the edited document and loads it through from_json, reporting the loader's message
// when the load fails.
Tokenizer load(const json& doc) {
  auto tok = Tokenizer::from_json(doc.dump());
  EXPECT_TRUE(tok.has_value()) << tok.error().message;
  return std::move(*tok);
}

// Ids of tokens written in their file form.
std::vector<std::uint32_t> ids_of(const Tokenizer& tok, const std::vector<std::string>& tokens) {
  // Each expected token is looked up by its text; a missing token is flagged and pushed as id 0,
  // so the list keeps its length and the comparison still shows where it differs.
  std::vector<std::uint32_t> ids;
  for (const auto& t : tokens) {
    auto id = tok.token_to_id(t);
    EXPECT_TRUE(id.has_value()) << "no token " << t;
    ids.push_back(id.value_or(0));
  }
  return ids;
}

// One row of the encode table: expected output is written as token text and turned into ids by
// ids_of only when the row is checked.
struct EncodeCase {
  const char* name;
  std::string text;
  bool add_special;
  bool parse_special;
  std::vector<std::string> tokens;  // expected, file form
};

// Most rows rely on ignore_merges, which makes a pre-token found whole in the vocab a single id,
// so each expected token marks where the split pattern cut.
TEST(Tokenizer, EncodesFixtureTable) {
  auto tok = Tokenizer::from_file(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().message;
  // The long-piece row has 101 bytes, which come out as 25 four-byte tokens and one single "a" (25
  // × 4 + 1 = 101). In the invalid UTF-8 row, the stray byte becomes U+FFFD, whose three UTF-8
  // bytes EF BF BD show up as three byte tokens.
  const std::vector<EncodeCase> cases = {
      {"contractions any case", "I'm DON'T", false, true, {"I", "'m", "ĠDON", "'T"}},
      {"contraction upper", "you'LL", false, true, {"you", "'LL"}},
      {"digit triples", "1234567", false, true, {"123", "456", "7"}},
      {"space run keeps last space for the word", "a  b", false, true, {"a", "Ġ", "Ġb"}},
      {"spaces then newlines", "x   \n\n y", false, true, {"x", "ĠĠĠĊĊ", "Ġy"}},
      {"trailing spaces", "end  ", false, true, {"end", "ĠĠ"}},
      {"punctuation takes its newlines", "Hi!!\n", false, true, {"Hi", "!!Ċ"}},
      {"spaces before newline then word", "end  \nHi", false, true, {"end", "ĠĠĊ", "Hi"}},
      {"empty", "", false, true, {}},
      {"special leftmost-longest", "<|x|>y<|x|>", false, true, {"<|x|>y", "<|x|>"}},
      {"special between words", "Hi<|x|> world", false, true, {"Hi", "<|x|>", "Ġworld"}},
      {"special off: markers are text", "<|x|>", false, false, {"<", "|", "x", "|", ">"}},
      {"non-special added token always matched", "Hi[NS]", false, false, {"Hi", "[NS]"}},
      {"lstrip and rstrip absorb white space", "Hi \t<|strip|>  Hi", false, true, {"Hi", "<|strip|>", "Hi"}},
      {"template adds bos", "Hi", true, true, {"<|bos|>", "Hi"}},
      {"template with special off", "<|bos|>", true, false, {"<|bos|>", "<", "|", "b", "o", "s", "|", ">"}},
      {"template on empty text", "", true, true, {"<|bos|>"}},
      {"lower rank merges first", "abc", false, true, {"a", "bc"}},
      {"equal ranks merge leftmost first", "aaaaa", false, true, {"aaaa", "a"}},
      {"long piece (heap path)", std::string(101, 'a'), false, true,
       std::vector<std::string>{"aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa",
                                "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa",
                                "aaaa", "aaaa", "aaaa", "aaaa", "aaaa", "a"}},
      {"whole pre-token in vocab wins over merges", "xyz", false, true, {"xyz"}},
      {"invalid UTF-8 becomes U+FFFD", "a\xff", false, true, {"a", "ï", "¿", "½"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row runs on the same loaded tokenizer, so a row that changed shared state would show up
    // in later rows.
    EXPECT_EQ(tok->encode(c.text, c.add_special, c.parse_special), ids_of(*tok, c.tokens));
  }
}

// With ignore_merges off, a word found whole in the vocab still goes through BPE: "xyz" falls back
// to its byte tokens because the fixture's merges never join them, while "abc" still merges "bc".
TEST(Tokenizer, IgnoreMergesOffRunsBpeOnVocabWords) {
  json doc = fixture_json();
  doc["model"]["ignore_merges"] = false;
  Tokenizer tok = load(doc);
  EXPECT_EQ(tok.encode("xyz", false, true), ids_of(tok, {"x", "y", "z"}));
  EXPECT_EQ(tok.encode("abc", false, true), ids_of(tok, {"a", "bc"}));
}

// A vocab entry whose characters lie outside the byte-to-character table can never be produced by
// encoding, which only yields byte characters, but decoding its id still returns its text.
TEST(Tokenizer, VocabEntryOutsideByteTableIsNeverEncodedButDecodes) {
  json doc = fixture_json();
  doc["model"]["vocab"]["x\u0150"] = 290;  // U+0150 is not one of the 256 byte characters
  Tokenizer tok = load(doc);
  EXPECT_EQ(tok.encode("x\u0150", false, true), ids_of(tok, {"x", "Å", "Ĳ"}));  // bytes 78 C5 90
  EXPECT_EQ(tok.decode(std::vector<std::uint32_t>{290}, false), "x\u0150");
}

// A String pattern is matched as literal text, so "." splits only at a real period rather than at
// every character.
TEST(Tokenizer, StringSplitPatternIsLiteral) {
  json doc = fixture_json();
  auto& split = doc["pre_tokenizer"]["pretokenizers"][0];
  split["pattern"] = {{"String", "."}};
  Tokenizer dot = load(doc);
  EXPECT_EQ(dot.encode("xyz", false, true), ids_of(dot, {"xyz"}));
  EXPECT_EQ(dot.encode("xyz.xyz", false, true), ids_of(dot, {"xyz", ".", "xyz"}));
  // The same document is edited again and loaded a second time, giving a tokenizer that splits
  // only at the newline character.
  split["pattern"] = {{"String", "\n"}};
  Tokenizer newline = load(doc);
  EXPECT_EQ(newline.encode("xyz\nxyz", false, true), ids_of(newline, {"xyz", "Ċ", "xyz"}));
}

// Merges can be written as "left right" strings or as two-element arrays; rewriting each string as
// a pair, split at its first space, must give the same encoding.
TEST(Tokenizer, MergePairFormEqualsStringForm) {
  json doc = fixture_json();
  json pairs = json::array();
  for (const auto& m : doc["model"]["merges"]) {
    std::string s = m.get<std::string>();
    auto sp = s.find(' ');
    pairs.push_back({s.substr(0, sp), s.substr(sp + 1)});
  }
  doc["model"]["merges"] = pairs;
  Tokenizer tok = load(doc);
  EXPECT_EQ(tok.encode("abc aaaaa", false, true), ids_of(tok, {"a", "bc", "Ġ", "aaaa", "a"}));
}

// Truncation and padding sections from the file act inside encode; each row sets both sections on
// a fresh fixture, with null meaning none.
TEST(Tokenizer, AppliesTruncationAndPadding) {
  struct Case {
    const char* name;
    json truncation;
    json padding;
    bool add_special;
    std::vector<std::string> tokens;  // of "1234567": 123 456 7
  };
  // With a single sequence, LongestFirst simply cuts the ids to max_length, and direction decides
  // which end is dropped: Right keeps "123 456", Left keeps "456 7".
  const json right2 = {{"max_length", 2}, {"direction", "Right"}, {"strategy", "LongestFirst"}, {"stride", 0}};
  const json left2 = {{"max_length", 2}, {"direction", "Left"}, {"strategy", "LongestFirst"}, {"stride", 0}};
  // Fixed padding fills up to five ids with pad_id 303, which the expected rows show as the "[NS]"
  // token; direction decides which side gets the padding.
  const json fixed5 = {{"strategy", {{"Fixed", 5}}}, {"direction", "Right"}, {"pad_id", 303}, {"pad_type_id", 0},
                       {"pad_token", "[NS]"}, {"pad_to_multiple_of", nullptr}};
  json fixed5_left = fixed5;
  fixed5_left["direction"] = "Left";
  // BatchLongest on a single sequence pads to its own length, rounded up to a multiple of 4, so
  // three ids become four.
  const json longest_by4 = {{"strategy", "BatchLongest"}, {"pad_id", 303}, {"pad_to_multiple_of", 4}};
  // The bos token from the template counts toward max_length, so a limit of 2 leaves room for only
  // one text id, and a limit of 1 keeps bos alone. Truncation runs before padding: Left keeps "456
  // 7", and three pads then bring the length to 5.
  const std::vector<Case> cases = {
      {"truncate right", right2, nullptr, false, {"123", "456"}},
      {"truncate left", left2, nullptr, false, {"456", "7"}},
      {"room left for bos", right2, nullptr, true, {"<|bos|>", "123"}},
      {"bos alone when no room", {{"max_length", 1}}, nullptr, true, {"<|bos|>"}},
      {"long enough", {{"max_length", 3}}, nullptr, false, {"123", "456", "7"}},
      {"pad right to fixed length", nullptr, fixed5, false, {"123", "456", "7", "[NS]", "[NS]"}},
      {"pad left to fixed length", nullptr, fixed5_left, true, {"[NS]", "<|bos|>", "123", "456", "7"}},
      {"pad to a multiple", nullptr, longest_by4, false, {"123", "456", "7", "[NS]"}},
      {"truncate then pad", left2, fixed5, false, {"456", "7", "[NS]", "[NS]", "[NS]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = fixture_json();
    doc["truncation"] = c.truncation;
    doc["padding"] = c.padding;
    Tokenizer tok = load(doc);
    EXPECT_EQ(tok.encode("1234567", c.add_special, true), ids_of(tok, c.tokens));
  }
}

// Decoding joins the byte characters of each token back into bytes; any byte sequence that is cut
// off, whether mid-text, before a special token or at the end, becomes one U+FFFD.
TEST(Tokenizer, Decodes) {
  auto tok = Tokenizer::from_file(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().message;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    bool skip_special;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"specials kept", {"<|bos|>", "Hi", "<|x|>y", "Ġworld"}, false, "<|bos|>Hi<|x|>y world"},
      {"specials skipped", {"<|bos|>", "Hi", "<|x|>y", "Ġworld"}, true, "Hi world"},
      {"non-special added token kept when skipping", {"Hi", "[NS]"}, true, "Hi[NS]"},
      {"byte tokens join into characters", {"ä", "½", "ł"}, false, "\xe4\xbd\xa0"},  // U+4F60
      {"cut character is lossy", {"a", "ä", "½", "b"}, false, "a\xEF\xBF\xBD" "b"},
      {"cut before special", {"ä", "<|x|>"}, false, "\xEF\xBF\xBD<|x|>"},
      {"cut at end", {"Hi", "ä"}, false, "Hi\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tok->decode(ids_of(*tok, c.tokens), c.skip_special), c.text);
  }
  // Neither 999999 nor 290 adds any text in the unedited fixture, so only "Hi" comes back.
  std::vector<std::uint32_t> with_unknown = {*tok->token_to_id("Hi"), 999999, 290};
  EXPECT_EQ(tok->decode(with_unknown, false), "Hi");
}

// Every text must come back unchanged under both settings of parse_special, including text that
// contains the special markers and long runs that take the merge path.
TEST(Tokenizer, RoundTripsValidText) {
  auto tok = Tokenizer::from_file(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().message;
  for (std::string text : {"", " ", "I'm DON'T\r\n\t x", "caf\u00e9 \u4f60\u597d \U0001F600!!\n\n", "<|x|>y<|bos|>[NS]",
                           "1234567 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(tok->decode(tok->encode(text, false, true), false), text);
    EXPECT_EQ(tok->decode(tok->encode(text, false, false), false), text);
  }
  EXPECT_EQ(tok->vocab_size(), 305u);
}

// Four threads encode with one shared tokenizer; the expected ids come from a separate instance
// that only this thread uses, so any interference between concurrent calls shows up as a mismatch.
TEST(Tokenizer, ConcurrentEncodesAgree) {
  auto tok = Tokenizer::from_file(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().message;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i)
    texts.push_back("I'm " + std::to_string(i * 7919) + std::string(i % 60, 'a') + " Hi!!\n");
  std::vector<std::vector<std::uint32_t>> expected;
  {
    auto fresh = Tokenizer::from_file(kFixture);
    for (const auto& t : texts) expected.push_back(fresh->encode(t, true, true));
  }
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the counters are never written concurrently.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      // Each thread starts at (k + round) modulo the text count and steps by 3, so the threads
      // keep hitting the same texts at the same time, in a different order each round.
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = (k + round) % texts.size(); i < texts.size(); i += 3)
          if (tok->encode(texts[i], true, true) != expected[i]) ++mismatches[k];
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Each row changes one field of a fresh fixture; the load must fail, and its message must contain
// the given part.
TEST(Tokenizer, RefusesUnsupportedFiles) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"normalizer", [](json& d) { d["normalizer"] = {{"type", "NFC"}}; }, "unsupported normalizer type: NFC"},
      {"split behavior", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed"; },
       "unsupported Split behavior: Removed"},
      {"split invert", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["invert"] = true; }, "invert"},
      {"bad regex", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a"; },
       "invalid split pattern"},
      {"no byte level", [](json& d) { d["pre_tokenizer"]["pretokenizers"].erase(1); }, "ByteLevel"},
      {"prefix space", [](json& d) { d["pre_tokenizer"]["pretokenizers"][1]["add_prefix_space"] = true; },
       "add_prefix_space"},
      {"other pre_tokenizer", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0] = {{"type", "Whitespace"}}; },
       "unsupported pre_tokenizer type: Whitespace"},
      {"model type", [](json& d) { d["model"]["type"] = "WordPiece"; }, "unsupported model type: WordPiece"},
      {"dropout", [](json& d) { d["model"]["dropout"] = 0.1; }, "dropout"},
      {"byte fallback", [](json& d) { d["model"]["byte_fallback"] = true; }, "byte_fallback"},
      {"subword prefix", [](json& d) { d["model"]["continuing_subword_prefix"] = "##"; }, "continuing_subword_prefix"},
      {"merge out of vocab", [](json& d) { d["model"]["merges"].push_back("x q"); }, "missing from the vocab"},
      {"malformed merge", [](json& d) { d["model"]["merges"].push_back("abc"); }, "malformed merge: abc"},
      {"malformed merge pair", [](json& d) { d["model"]["merges"].push_back({"a", 5}); }, "malformed merge: [\"a\",5]"},
      {"merges not a list", [](json& d) { d["model"]["merges"] = 7; }, "BPE merges is not an array"},
      {"missing byte", [](json& d) { d["model"]["vocab"].erase("a"); }, "lacks the token of byte 0x61"},
      {"truncation strategy", [](json& d) { d["truncation"] = {{"max_length", 8}, {"strategy", "OnlySecond"}}; },
       "unsupported truncation strategy: OnlySecond"},
      {"truncation length", [](json& d) { d["truncation"] = {{"max_length", -1}}; }, "invalid truncation max_length"},
      {"padding strategy", [](json& d) { d["padding"] = {{"strategy", "Longest"}}; }, "unsupported padding strategy"},
      {"padding direction", [](json& d) { d["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Up"}}; },
       "unsupported padding direction: Up"},
      {"pad id", [](json& d) { d["padding"] = {{"strategy", "BatchLongest"}, {"pad_id", 5000}}; },
       "pad_id 5000 is not a token"},
      {"decoder", [](json& d) { d["decoder"] = {{"type", "Metaspace"}}; }, "unsupported decoder type: Metaspace"},
      {"post processor", [](json& d) { d["post_processor"] = {{"type", "BertProcessing"}}; },
       "unsupported post_processor type: BertProcessing"},
      {"template unknown token",
       [](json& d) { d["post_processor"]["processors"][1]["single"][0]["SpecialToken"]["id"] = "<|nope|>"; },
       "unknown special token"},
      {"single word", [](json& d) { d["added_tokens"][0]["single_word"] = true; }, "single_word"},
      {"vocab not object", [](json& d) { d["model"]["vocab"] = json::array(); }, "vocab"},
      {"id not a number", [](json& d) { d["model"]["vocab"]["a"] = "x"; }, "token id out of range: \"x\""},
      {"huge added id", [](json& d) { d["added_tokens"][0]["id"] = 4294967295u; }, "token id out of range"},
      {"negative vocab id", [](json& d) { d["model"]["vocab"]["a"] = -1; }, "token id out of range: -1"},
      {"template id not a token",
       [](json& d) { d["post_processor"]["processors"][1]["special_tokens"]["<|bos|>"]["ids"][0] = 5000; },
       "template id 5000 is not a token"},
      {"wrong value type", [](json& d) { d["added_tokens"][0]["content"] = 5; }, "invalid tokenizer.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = fixture_json();
    c.change(doc);
    auto tok = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(tok.has_value());
    EXPECT_NE(tok.error().message.find(c.message_part), std::string::npos) << tok.error().message;
  }

  // Cut-off JSON must fail to load, and arrays nested 1,000 deep must be refused with a message
  // about nesting.
  EXPECT_FALSE(Tokenizer::from_json("{\"model\": ").has_value());
  auto deep = Tokenizer::from_json(std::string(1000, '[') + std::string(1000, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message.find("nested"), std::string::npos);
  // A missing path is reported as not openable, while a directory path is reported as unreadable.
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("cannot open /nonexistent/tokenizer.json"), std::string::npos);
  auto directory = Tokenizer::from_file(TOLVEX_SOURCE_DIR "/tests/fixtures/tokenizer");
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(directory.error().message.find("cannot read"), std::string::npos);
}

// Split patterns nested as deep as the loader accepts load on a compute thread's stack (a bound that let the
// compile overrun the stack would end the test binary here); one level deeper is a load error, as are
// subexpression calls, whose compile walks the called group's nesting again for each call.
TEST(Tokenizer, SplitPatternNestingIsBoundedBelowWhatAComputeStackCompiles) {
  // Builds depth copies of the opener, then the inner text, then depth copies of the closer, e.g.
  // depth 2 with "(", "a" and ")" gives "((a))".
  auto nest = [](std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
    std::size_t deepest;  // the deepest nesting accepted
  };
  // Every kind of group shares the bound of 255 levels, while chained quantifiers and nested
  // classes are accepted up to twice that.
  constexpr std::size_t kGroups = 255;
  const std::vector<Shape> shapes = {
      {"(...)", [&](std::size_t d) { return nest(d, "(", "a", ")"); }, kGroups},
      {"(?:...)", [&](std::size_t d) { return nest(d, "(?:", "a", ")"); }, kGroups},
      {"(?>...)", [&](std::size_t d) { return nest(d, "(?>", "a", ")"); }, kGroups},
      {"(?=...)", [&](std::size_t d) { return nest(d, "(?=", "a", ")"); }, kGroups},
      {"(?!...)", [&](std::size_t d) { return nest(d, "(?!", "a", ")"); }, kGroups},
      {"(?<=...)", [&](std::size_t d) { return nest(d, "(?<=", "a", ")"); }, kGroups},
      {"(?<!...)", [&](std::size_t d) { return nest(d, "(?<!", "a", ")"); }, kGroups},
      {"(?~...) absent", [&](std::size_t d) { return nest(d, "(?~", "a", ")"); }, kGroups},
      {"(?~|...|a) absent stopper", [&](std::size_t d) { return nest(d, "(?~|", "a", "|a)"); }, kGroups},
      {"(?~|a|...) absent expression", [&](std::size_t d) { return nest(d, "(?~|a|", "a", ")"); }, kGroups},
      {"(?~|...) range", [&](std::size_t d) { return nest(d, "(?~|", "a", ")"); }, kGroups},
      {"(?<n>...) named",
       [&](std::size_t d) {
         std::string s;
         for (std::size_t i = 0; i < d; ++i) s += "(?<n" + std::to_string(i) + ">";
         return s + "a" + std::string(d, ')');
       },
       kGroups},
      {"(?i:...)", [&](std::size_t d) { return nest(d, "(?i:", "a", ")"); }, kGroups},
      {"a(?i)a(?-i)... inline options",
       [&](std::size_t d) {
         std::string s;
         for (std::size_t i = 0; i < d; ++i) s += i % 2 == 0 ? "a(?i)" : "a(?-i)";
         return s + "a";
       },
       kGroups},
      {"(...)*", [&](std::size_t d) { return nest(d, "(", "a", ")*"); }, kGroups},
      {"(...){2}", [&](std::size_t d) { return nest(d, "(", "a", "){2}"); }, kGroups},
      {"(a|...)", [&](std::size_t d) { return nest(d, "(a|", "a", ")"); }, kGroups},
      {"every group kind in turn",
       [&](std::size_t d) {
         // Group kinds are used in turn; the closers are added in reverse order, so each closer
         // matches the opener at the same depth.
         const std::pair<const char*, const char*> kinds[] = {{"(", ")"},      {"(?~", ")"},  {"(?<=", ")"},
                                                              {"(?:", "){1}"}, {"(?>", ")*"}, {"(?~|", "|a)"}};
         std::string open, close;
         for (std::size_t i = 0; i < d; ++i) open += kinds[i % 6].first;
         for (std::size_t i = d; i-- > 0;) close += kinds[i % 6].second;
         return open + "a" + close;
       },
       kGroups},
      {"a{1}{1}... chained quantifiers", [&](std::size_t d) { return nest(d, "", "a", "{1}"); }, 2 * kGroups},
      {"[[...]] classes in classes", [&](std::size_t d) { return nest(d, "[", "a", "]"); }, 2 * kGroups},
      {"[a&&[...]] class intersections", [&](std::size_t d) { return nest(d, "[a&&", "a", "]"); }, 2 * kGroups},
  };
  // Puts the pattern into the first pre-tokenizer's Regex field of a fresh fixture and loads the
  // result.
  auto load_with = [](const std::string& pattern) {
    json doc = fixture_json();
    doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = pattern;
    return Tokenizer::from_json(doc.dump());
  };
  std::vector<std::string> failures;
  // All loads run on a thread with the compute stack size, so a bound that allowed the compile to
  // overrun the stack would crash right here.
  auto thread = common::Thread::start(common::stack::kCompute, [&] {
    for (const Shape& shape : shapes) {
      // At the bound, the pattern must load and must also split a short input into at least one
      // token.
      if (auto tok = load_with(shape.make(shape.deepest)); !tok) {
        failures.push_back(std::string(shape.name) + " at the bound: " + tok.error().message.substr(0, 200));
      } else if (tok->encode("ab a", false, true).empty()) {
        failures.push_back(std::string(shape.name) + " at the bound encodes nothing");
      }
      // One level deeper must fail, and the message must start with the split-pattern prefix and
      // end with the depth-limit text.
      auto deeper = load_with(shape.make(shape.deepest + 1));
      if (deeper.has_value()) {
        failures.push_back(std::string(shape.name) + " one level deeper loads");
      } else if (const std::string& m = deeper.error().message;
                 !m.starts_with("invalid split pattern ") || !m.ends_with(": parse depth limit over")) {
        // Only the last 200 characters of the message are kept, because the message can echo a
        // very long pattern.
        failures.push_back(std::string(shape.name) +
                           " one level deeper: " + m.substr(m.size() - std::min<std::size_t>(m.size(), 200)));
      }
    }
    // Far past the bound: absent groups nested 1,600 deep would need more than this stack to compile.
    if (load_with(nest(1600, "(?~", "a", ")")).has_value()) failures.push_back("(?~...) 1,600 deep loads");
    // Every form of subexpression call must be refused, including one that calls the whole pattern
    // through group 0.
    for (const char* call : {"(a)\\g<1>", "(?<n>a)\\g'n'", "(?<n>a|\\g<n>b)", "a\\g<0>?"}) {
      auto tok = load_with(call);
      if (tok.has_value() || tok.error().message.find("subexpression calls are not supported") == std::string::npos)
        failures.push_back(std::string(call) + " loads or fails otherwise");
    }
    // A backslash that is itself escaped, then "g", is no call.
    if (!load_with("\\\\g+|a").has_value()) failures.push_back("\\\\g+ does not load");
  });
  // Starting the thread can itself fail; its error is reported before join is called.
  ASSERT_TRUE(thread.has_value()) << thread.error().message();
  thread->join();
  // Failures are gathered and compared once, so every failing shape is listed rather than only the
  // first.
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvex::llm
