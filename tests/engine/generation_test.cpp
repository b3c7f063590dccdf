// The generation loop driven by a scripted model behind the same interface as
// the llama model: output budgets, stop rules, the step limit, the cut back to
// a full sentence, the frame and footer, errors, and the context limits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/generation.hpp"
#include "engine_support.hpp"
#include "llm/tokenizer.hpp"

namespace tolvex::engine {
namespace {

const llm::Tokenizer& tok() {
  // Parsed on first use and shared by every test, by ids_of and by ScriptedModel's vocabulary
  // size.
  static const llm::Tokenizer t = *llm::Tokenizer::from_json(testing::marker_tokenizer_json());
  return t;
}

// The byte-level token of each character (ASCII only).
std::vector<std::uint32_t> ids_of(std::string_view text) {
  std::vector<std::uint32_t> ids;
  for (char c : text) {
    // Space and line feed have their own byte-level forms in the vocabulary, and every other ASCII
    // character is its own token text.
    const std::string form = c == ' ' ? "\xc4\xa0" : c == '\n' ? "\xc4\x8a" : std::string(1, c);
    ids.push_back(*tok().token_to_id(form));
  }
  return ids;
}

// Answers call k (0 = the prompt pass) with a logit spike on script[k]; past the
// script's end it repeats 'x'. Records every forward call.
class ScriptedModel : public TokenModel {
 public:
  explicit ScriptedModel(std::vector<std::uint32_t> script, std::size_t context = 4096)
      : script_(std::move(script)), context_(context) {}
  std::size_t context_length() const override { return context_; }
  void clear_cache() override {
    ++clears;
    cached = 0;
  }
  std::expected<std::vector<float>, EngineError> forward(std::span<const std::uint32_t> tokens,
                                                         std::size_t pos) override {
    // A position that does not continue the cached length fails the call, so a loop that skips or
    // repeats positions shows up as an error; clear_cache resets the count to 0.
    if (pos != cached) return std::unexpected(EngineError::failed("position does not follow the cache"));
    // The call index and position are recorded before the failure check, so a failing call still
    // appears in positions but does not grow the cache.
    const std::size_t call = positions.size();
    positions.push_back(pos);
    if (fail_at && *fail_at == call) return std::unexpected(EngineError::failed("boom"));
    cached += tokens.size();
    // When set, logits_for replaces the script for every call.
    if (logits_for) return logits_for(call);
    std::vector<float> l(tok().vocab_size(), 0.0f);
    // A spike of 30 over zeros makes the scripted token the one the tests expect to be chosen.
    l[call < script_.size() ? script_[call] : ids_of("x")[0]] = 30.0f;
    return l;
  }

  std::vector<std::size_t> positions;
  std::size_t cached = 0;
  int clears = 0;
  // Index of the forward call that returns the "boom" error.
  std::optional<std::size_t> fail_at;
  std::function<std::vector<float>(std::size_t call)> logits_for;

 private:
  std::vector<std::uint32_t> script_;
  std::size_t context_;
};

InferenceResult run(ScriptedModel& m, std::string_view user_prompt,
                    InferenceSettings settings = default_request_settings(),
                    std::optional<LoraDelta> adapter = std::nullopt) {
  // The prompt has no history, no web search and no grounding, which is why the header shows the
  // offline mode.
  const ChatPrompt prompt = build_chat_prompt({}, user_prompt, false, std::nullopt);
  GenerationRequest r{&prompt, "model.gguf", user_prompt, &settings, std::move(adapter), 1};
  return generate_answer(m, tok(), r);
}

// Every answer is wrapped in kHeader, which names the model, epoch, adapter label (genesis without
// an adapter) and mode, and then in this footer.
const std::string kFooter = "\n\nVerified execution across local CPU tensor memory under the Tolvex AI Constitution.";
const std::string kHeader =
    "[Neural Core: model.gguf \u00b7 Epoch 1 \u00b7 LoRA sha256:genesis \u00b7 Offline Air-Gapped Mode]\n\n";

TEST(OutputBudget, FirstMatchingRow) {
  const std::string twenty_plain = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                                   "fifteen sixteen seventeen eighteen nineteen twenty";
  struct Case {
    std::string prompt;
    std::uint64_t max_tokens;
    OutputBudget want;
  };
  // Matching ignores case, and the first matching row wins, so "a poem in python" takes the code
  // row. A question word or question mark wins over length. Plain text follows max_tokens between
  // 24 and 180, so 10 gives 24, 100 gives 100 and 1000 gives 180.
  const Case cases[] = {
      {"Tell me a story about a dragon", 256, {240, 140, false}},
      {"Who is the president of France?", 256, {68, 16, true}},
      {twenty_plain + " what", 256, {68, 16, true}},
      {twenty_plain, 1000, {180, 32, false}},
      {twenty_plain, 10, {24, 32, false}},
      {twenty_plain, 100, {100, 32, false}},
      {"Write a function to encode text", 256, {160, 60, false}},
      {"a poem and a letter", 256, {200, 120, false}},
      {"a poem in python", 256, {160, 60, false}},
      {"Tell a JOKE", 256, {100, 40, false}},
      {"PLEASE CONTINUE", 256, {240, 140, false}},
      {"email", 256, {200, 120, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_output_budget(c.prompt, c.max_tokens), c.want) << c.prompt;
}

TEST(Generation, SmallHelpers) {
  // Index 15 is the '?' after "Three", the last sentence-ending mark in the text.
  EXPECT_EQ(find_last_sentence_end("One. Two! Three? four"), 15u);
  EXPECT_EQ(find_last_sentence_end("no end"), std::nullopt);
  std::vector<float> logits(7, 1.0f);
  const float delta[] = {0.5f, -0.25f, 0.0f};
  // The delta repeats across the logits (index i gets delta[i % 3]), and an empty delta leaves
  // them unchanged.
  add_tiled_delta(logits, delta);
  EXPECT_EQ(logits, (std::vector<float>{1.5f, 0.75f, 1.0f, 1.5f, 0.75f, 1.0f, 1.5f}));
  add_tiled_delta(logits, {});
  EXPECT_EQ(logits[0], 1.5f);
  // A seed of 0 becomes 1, a negative seed becomes 42, and a positive seed is kept.
  EXPECT_EQ(sampler_seed(0), 1u);
  EXPECT_EQ(sampler_seed(-5), 42u);
  EXPECT_EQ(sampler_seed(123), 123u);
}

TEST(Generation, StopRulesBudgetsAndCuts) {
  const std::string twenty_plain = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                                   "fifteen sixteen seventeen eighteen nineteen twenty";
  const std::string note(kContinuationNote);
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<std::uint32_t> script;
    std::string answer;
    std::uint64_t tokens;
    std::uint64_t max_tokens = 256;
  };
  auto with_end = [](std::string text, std::uint32_t end) {
    auto ids = ids_of(text);
    ids.push_back(end);
    return ids;
  };
  // With max_tokens 10 the target is 24 and the step limit is 24 steps later, at 48 tokens. In the
  // long case, the 48 tokens hold 30 a's, ". " and 16 b's. Its last full stop, at 30, is past the
  // first half, so the text is cut there and the note is added. In the next case the full stop is
  // at 9, so all 48 characters stay. A closing quote at the step limit counts as a complete
  // ending, so no note is added.
  const Case cases[] = {
      {"end-of-turn first: empty answer, 16 tokens", "Hi?", {kEndOfTurnId}, "", 16},
      {"end-of-text ends the answer, kept as it is", "Hi?", with_end("No full stop", kEndOfTextId), "No full stop",
       16},
      {"short answer stops at the first sentence end from step 16", "Who is the president of France?",
       ids_of("Hi. abcdefghijklmn. tail"), "Hi. abcdefghijklmn.", 19},
      {"short answer stops at a line feed from step 16", "Who is it?", ids_of("abcdefghijklmnopq\nrest"),
       "abcdefghijklmnopq", 18},
      {"long answer runs past the minimum until the target", twenty_plain,
       ids_of(std::string(30, 'a') + ". " + std::string(20, 'b')), std::string(30, 'a') + "." + note, 48, 10},
      {"step limit, last full stop in the first half: whole text", twenty_plain,
       ids_of("aaaaaaaaa. " + std::string(60, 'c')), "aaaaaaaaa. " + std::string(37, 'c'), 48, 10},
      {"step limit, ends in a closing quote: complete", twenty_plain,
       ids_of(std::string(46, 'q') + " \""), std::string(46, 'q') + " \"", 48, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel m(c.script);
    InferenceSettings settings = default_request_settings();
    settings.max_tokens = c.max_tokens;
    auto r = run(m, c.prompt, settings);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, kHeader + c.answer + kFooter);
    EXPECT_EQ(r->tokens, c.tokens);
    EXPECT_EQ(m.clears, 2);  // before the prompt pass and after the loop
  }
}

TEST(Generation, StoryStepLimitAndPositions) {
  ScriptedModel m(ids_of(std::string(400, 'w')));
  auto r = run(m, "Tell me a story about a dragon");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tokens, 264u);  // 240 + 24 steps, no sentence end
  // The first step's forward call starts right after the prompt, so its position gives the prompt
  // length.
  const std::size_t prompt_len = m.positions.size() > 1 ? m.positions[1] : 0;
  // 240 target plus 24 further steps gives 264 tokens; 264 forward calls are the prompt pass plus
  // 263 steps.
  ASSERT_EQ(m.positions.size(), 264u);  // the prompt pass and one pass per kept token but the last
  EXPECT_EQ(m.positions[0], 0u);
  for (std::size_t i = 1; i < m.positions.size(); ++i) EXPECT_EQ(m.positions[i], prompt_len + i - 1);
}

TEST(Generation, AdapterLabelInTheFrame) {
  ScriptedModel m({kEndOfTurnId});
  LoraDelta adapter{"sha256:0123456789abcdef0123", 0, {0.01f, 0.02f}};
  auto r = run(m, "Hi?", default_request_settings(), adapter);
  ASSERT_TRUE(r.has_value());
  // The adapter label is cut to its first 18 characters.
  EXPECT_TRUE(r->text.starts_with("[Neural Core: model.gguf \u00b7 Epoch 1 \u00b7 LoRA sha256:0123456789a \u00b7 "))
      << r->text;
  // The adapter's epoch replaces the request's epoch in the header.
  adapter.epoch = 7;
  ScriptedModel m2({kEndOfTurnId});
  EXPECT_NE(run(m2, "Hi?", default_request_settings(), adapter)->text.find("Epoch 7"), std::string::npos);
}

TEST(Generation, RepeatPenaltyCountsThePromptOnce) {
  // Token '#' (in the prompt, not in the system prompt) leads '$' by 2; a penalty of 1.1 on '#' puts '$' ahead.
  const std::uint32_t b = ids_of("#")[0], c = ids_of("$")[0];
  auto logits = [&](std::size_t) {
    std::vector<float> l(tok().vocab_size(), 0.0f);
    l[b] = 50.0f;
    l[c] = 48.0f;
    l[kEndOfTurnId] = 0.0f;
    return l;
  };
  // With no penalty '#' wins at 50 against 48. With 1.1 its logit becomes 50 / 1.1 = 45.45, and
  // '$' at 48 leads.
  for (float penalty : {1.0f, 1.1f}) {
    ScriptedModel m({});
    m.logits_for = logits;
    InferenceSettings s = default_request_settings();
    s.repeat_penalty = penalty;
    auto r = run(m, "#", s);
    ASSERT_TRUE(r.has_value());
    const std::string first = r->text.substr(kHeader.size(), 1);
    EXPECT_EQ(first, penalty > 1.0f ? "$" : "#") << penalty;
  }
}

TEST(Generation, ErrorsAndContextLimits) {
  {
    ScriptedModel m(ids_of("abc"));
    // A failure in the prompt pass (call 0) and one in a later step (call 3) carry different
    // prefixes.
    m.fail_at = 0;
    EXPECT_EQ(run(m, "Hi?").error().message(), "Model forward error: boom");
  }
  {
    ScriptedModel m(ids_of("abcdef"));
    m.fail_at = 3;
    EXPECT_EQ(run(m, "Hi?").error().message(), "Step forward error: boom");
  }
  // Logits without a finite value: the sampler's error, carried whole.
  for (const auto& [bad_call, text] : {std::pair<std::size_t, std::string>{0, "Sampling error: "},
                                       std::pair<std::size_t, std::string>{2, "Step sample error: "}}) {
    ScriptedModel m(ids_of("abcdef"));
    // The NaN logits come in the prompt pass (call 0) or in a step (call 2). The prefix tells
    // which, while the sampler's message and error kind pass through unchanged.
    m.logits_for = [&, bad_call](std::size_t call) {
      std::vector<float> l(tok().vocab_size(), call == bad_call ? NAN : 0.0f);
      if (call != bad_call) l[ids_of("a")[0]] = 30.0f;
      return l;
    };
    auto r = run(m, "Hi?");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), text + "logits hold no finite value");
    EXPECT_EQ(r.error().llm.kind, llm::LlmError::Kind::Empty) << text;
  }
  {
    const ChatPrompt prompt = build_chat_prompt({}, "Hi?", false, std::nullopt);
    const std::size_t n = encode_chat_prompt(tok(), prompt)->size();
    ScriptedModel too_small(ids_of("abc"), n - 1);
    EXPECT_EQ(run(too_small, "Hi?").error().message(),
              "Prompt too long: " + std::to_string(n) + " tokens exceed the context of " + std::to_string(n - 1) +
                  " tokens");
    // A prompt longer than the context is refused before any forward call.
    EXPECT_TRUE(too_small.positions.empty());
    // A context with room for ten more positions ends the answer like the step limit.
    ScriptedModel tight(ids_of(std::string(100, 'z')), n + 10);
    auto r = run(tight, "Hi?");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->tokens, 16u);
    EXPECT_EQ(r->text, kHeader + std::string(11, 'z') + kFooter);
  }
}

}  // namespace
}  // namespace tolvex::engine
