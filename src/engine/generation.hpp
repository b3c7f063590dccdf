// The generation loop: the chat prompt in, a framed answer out. One prompt
// pass, then one token per step from a seeded nucleus sampler with a clamped
// temperature, the repeat penalty and the adapter's delta on the logits; an
// output budget picked from the prompt; stops at the end tokens, at a sentence
// end once the budget allows, or at the step limit; an unfinished answer is cut
// back to its last full sentence with a note that it continues.
//
// The loop sees the model only through TokenModel, so tests can drive it with
// a scripted model. It runs on the engine's compute threads while the caller
// holds the model slot; it blocks until done.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat_prompt.hpp"
#include "engine/model_status.hpp"
#include "engine/request_settings.hpp"

namespace tolvex::llm {
class Model;
class Tokenizer;
}  // namespace tolvex::llm

namespace tolvex::engine {

// What the loop needs of a language model (llm::Model's calls).
class TokenModel {
 public:
  virtual ~TokenModel() = default;
  virtual std::size_t context_length() const = 0;
  virtual void clear_cache() = 0;
  // Logits of the last of `tokens`, evaluated at positions pos, pos+1, ...
  virtual std::expected<std::vector<float>, EngineError> forward(std::span<const std::uint32_t> tokens,
                                                                 std::size_t pos) = 0;
};

// The node's quantized llama model behind TokenModel.
class LlamaTokenModel final : public TokenModel {
 public:
  explicit LlamaTokenModel(llm::Model& model) : model_(model) {}
  std::size_t context_length() const override;
  void clear_cache() override;
  std::expected<std::vector<float>, EngineError> forward(std::span<const std::uint32_t> tokens,
                                                         std::size_t pos) override;

 private:
  llm::Model& model_;
};

inline constexpr std::uint32_t kEndOfTextId = 128001;
inline constexpr std::uint32_t kEndOfTurnId = 128009;
inline constexpr std::string_view kContinuationNote =
    "\n\n*(To be continued... type \"continue\" to read the next part)*";

struct OutputBudget {
  std::uint64_t target_tokens = 0;
  std::uint64_t min_tokens = 0;
  bool short_answer = false;
  bool operator==(const OutputBudget&) const = default;
};

// The first matching row: story/essay/tale/complete/continue/finish 240/140;
// letter/application/email 200/120; code/python/function/program/script
// 160/60; poem/joke 100/40; under 17 words 68/16 short; name/who/what/prime
// minister/president/capital/define/meaning 68/16 short; else
// min(max(max_tokens, 24), 180)/32. Keywords are substrings of the lower-cased
// prompt. The step limit is target_tokens + 24.
OutputBudget choose_output_budget(std::string_view trimmed_prompt, std::uint64_t max_tokens);

// Byte position of the last '.', '!' or '?'.
std::optional<std::size_t> find_last_sentence_end(std::string_view text);

// logits[i] += delta[i mod len(delta)]; nothing for an empty delta.
void add_tiled_delta(std::span<float> logits, std::span<const float> delta);

// The sampler seed for a UTC time: its nanoseconds since the epoch, 0 -> 1,
// 42 when the count does not fit a signed 64-bit number (before 1970).
std::uint64_t sampler_seed(std::int64_t unix_nanos);

struct GenerationRequest {
  const ChatPrompt* prompt = nullptr;
  std::string_view model_label;
  std::string_view trimmed_prompt;
  const InferenceSettings* settings = nullptr;
  std::optional<LoraDelta> adapter;  // read afresh for every request
  std::uint64_t seed = 1;
};

// "[Neural Core: {label} · Epoch {e} · LoRA {l} · {mode}]\n\n{answer}\n\nVerified execution across local CPU
// tensor memory under the Tolvex AI Constitution." and the generated token count (at least 16), or the step's
// error text. A prompt over the model's context: "Prompt too long: {} tokens exceed the context of {} tokens".
// A context that fills during generation ends the answer as the step limit does. The model's cache is empty
// again after a complete call.
InferenceResult generate_answer(TokenModel& model, const llm::Tokenizer& tokenizer, const GenerationRequest& request);

// The answer frame.
std::string frame_answer(std::string_view model_label, std::uint64_t epoch, std::string_view lora_label,
                         std::string_view mode_label, std::string_view answer);

}  // namespace tolvex::engine
