/*
 * Tests random_llama, which builds a model from RandomModelOptions (a shape, a weight type name
 * and optional rope_freqs). The first test turns a built model into bytes with to_bytes, reads
 * them back with GgufFile::parse, and checks the tokenizer metadata. The second test checks that
 * each bad option set comes back as an error instead of a model.
 */
#include "llm/random_model.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvex::llm {
namespace {

// The vocabulary a random file carries is whole: one token and one type per
// id, distinct token strings, control types exactly at the special ids, and
// every merge joins two tokens into a third.
TEST(RandomModel, FilesCarryACompleteByteLevelVocabulary) {
  struct Case {
    RandomShape shape;
    std::uint32_t bos, eos;
    std::size_t controls;
  };
  // The second case gives 128000 and 128009 as the special ids and expects 256 control tokens, all
  // on a model with the rest of its shape kept small.
  const Case cases[] = {
      {*random_shape("tiny"), 1, 2, 2},
      {{128256, 32, 1, 1, 1, 32, 64}, 128000, 128009, 256},  // the 1b vocabulary on a narrow model
  };
  for (const auto& c : cases) {
    RandomModelOptions o;
    o.shape = c.shape;
    o.type = "q8_0";
    auto w = random_llama(o);
    ASSERT_TRUE(w) << w.error().message();
    const auto bytes = w->to_bytes();
    auto f = GgufFile::parse(bytes);
    ASSERT_TRUE(f) << f.error().message();
    const GgufValue* model = f->find("tokenizer.ggml.model");
    const GgufValue* tokens = f->find("tokenizer.ggml.tokens");
    const GgufValue* types = f->find("tokenizer.ggml.token_type");
    const GgufValue* merges = f->find("tokenizer.ggml.merges");
    ASSERT_TRUE(model && tokens && types && merges);
    EXPECT_EQ(model->text, "gpt2");
    ASSERT_EQ(tokens->array.size(), c.shape.vocab);
    ASSERT_EQ(types->array.size(), c.shape.vocab);
    std::set<std::string> seen;
    std::size_t controls = 0;
    // Every token string must go into seen before the merge loop below runs, because that loop
    // looks up both halves of each merge and their join in this set.
    for (std::size_t id = 0; id < tokens->array.size(); ++id) {
      EXPECT_TRUE(seen.insert(tokens->array[id].text).second) << "duplicate token " << id;
      // Token type 3 is the one counted as control, and it must be found at both bos and eos; id 0
      // must have type 1.
      if (types->array[id].sint == 3) ++controls;
    }
    EXPECT_EQ(controls, c.controls);
    EXPECT_EQ(types->array[c.bos].sint, 3);
    EXPECT_EQ(types->array[c.eos].sint, 3);
    EXPECT_EQ(types->array[0].sint, 1);
    // The merge count is the vocabulary minus the control tokens and 256 further tokens. For the
    // second case that is 128256 - 256 - 256 = 127744 merges.
    EXPECT_EQ(merges->array.size(), c.shape.vocab - c.controls - 256);
    for (const auto& m : merges->array) {
      const auto space = m.text.find(' ');
      // A merge is two token strings with a single space between them, split at the first space.
      ASSERT_NE(space, std::string::npos) << m.text;
      const std::string a = m.text.substr(0, space), b = m.text.substr(space + 1);
      EXPECT_TRUE(seen.count(a) && seen.count(b) && seen.count(a + b)) << m.text;
    }
  }
}

// Options it cannot build are refused before anything is written.
TEST(RandomModel, RefusesOptionsThatDoNotFit) {
  using K = LlmError::Kind;
  struct Case {
    const char* type;
    RandomShape shape;
    std::size_t rope_factors;  // 0: none
    LlmError want;
  };
  const RandomShape tiny = *random_shape("tiny");
  const Case cases[] = {
      {"q8_1", tiny, 0, {K::Unsupported, "no quantizer for type 'q8_1'"}},
      {"q8_0", {512, 256, 2, 3, 1, 512, 256}, 0, {K::Shape, "inconsistent head counts"}},
      {"q4_k", {512, 128, 2, 4, 2, 512, 256}, 0, {K::Shape, "width 128 and ff 512 must be multiples of 256"}},
      {"f32", tiny, 3, {K::Shape, "rope_freqs needs 32 values"}},
  };
  for (const auto& c : cases) {
    RandomModelOptions o;
    o.shape = c.shape;
    o.type = c.type;
    // rope_freqs is only set when the case gives a count, so the first three cases build without
    // it.
    if (c.rope_factors) o.rope_freqs = std::vector<float>(c.rope_factors, 1.0f);
    auto w = random_llama(o);
    ASSERT_FALSE(w) << c.type;
    // The whole LlmError is compared, so both the kind and the exact message must match.
    EXPECT_EQ(w.error(), c.want) << w.error().message();
  }
}

}  // namespace
}  // namespace tolvex::llm
