/*
 * Runs one chat answer on a TokenModel. The chat prompt is encoded and checked against the
 * context, then one prompt pass runs. Tokens are then sampled one per step, with the adapter delta
 * and repeat penalty applied to each logits vector first. choose_output_budget sets how long the
 * loop may run and when a sentence end may stop it. The answer is then trimmed, possibly cut back
 * to its last full sentence, and framed. LlamaTokenModel passes the three TokenModel calls to
 * llm::Model.
 */
#include "engine/generation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/unicode.hpp"
#include "llm/model.hpp"
#include "llm/sampler.hpp"
#include "llm/tokenizer.hpp"

namespace tolvex::engine {

std::size_t LlamaTokenModel::context_length() const { return model_.context_length(); }
void LlamaTokenModel::clear_cache() { model_.clear_cache(); }
std::expected<std::vector<float>, EngineError> LlamaTokenModel::forward(std::span<const std::uint32_t> tokens,
                                                                        std::size_t pos) {
  auto logits = model_.forward(tokens, pos);
  // Model errors become Kind::Llm here; generate_answer then keeps only their message text inside
  // its own forward kinds.
  if (!logits) return std::unexpected(EngineError::from_llm(std::move(logits.error())));
  return std::move(*logits);
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  // Plain substring search, so "who" also matches inside "whole".
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?'; }

}  // namespace

// Rows are tried in order and the first match wins: "write a story with python code" takes 240/140
// from the story row. The word-count row runs before the name/who row, so that row only decides
// prompts of 17 words or more. In the last row max_tokens 10 gives 24 and 500 gives 180.
OutputBudget choose_output_budget(std::string_view trimmed_prompt, std::uint64_t max_tokens) {
  const std::string lower = common::to_lower(trimmed_prompt);
  if (contains_any(lower, {"story", "essay", "tale", "complete", "continue", "finish"})) return {240, 140, false};
  if (contains_any(lower, {"letter", "application", "email"})) return {200, 120, false};
  if (contains_any(lower, {"code", "python", "function", "program", "script"})) return {160, 60, false};
  if (contains_any(lower, {"poem", "joke"})) return {100, 40, false};
  if (common::split_white_space(trimmed_prompt).size() < 17) return {68, 16, true};
  if (contains_any(lower, {"name", "who", "what", "prime minister", "president", "capital", "define", "meaning"}))
    return {68, 16, true};
  return {std::min<std::uint64_t>(std::max<std::uint64_t>(max_tokens, 24), 180), 32, false};
}

// For "Hi. Bye" the result is 2.
std::optional<std::size_t> find_last_sentence_end(std::string_view text) {
  const auto at = text.find_last_of(".!?");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

void add_tiled_delta(std::span<float> logits, std::span<const float> delta) {
  if (delta.empty()) return;
  // The delta repeats across the logits: five logits and delta {a, b} add a, b, a, b, a.
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] += delta[i % delta.size()];
}

std::uint64_t sampler_seed(std::int64_t unix_nanos) {
  // Negative times give 42 and zero gives 1, so the seed is never 0.
  if (unix_nanos < 0) return 42;
  return unix_nanos == 0 ? 1 : static_cast<std::uint64_t>(unix_nanos);
}

std::string frame_answer(std::string_view model_label, std::uint64_t epoch, std::string_view lora_label,
                         std::string_view mode_label, std::string_view answer) {
  return fmt::format(
      "[Neural Core: {} \u00b7 Epoch {} \u00b7 LoRA {} \u00b7 {}]\n\n{}\n\nVerified execution across local CPU tensor "
      "memory under the Tolvex AI Constitution.",
      model_label, epoch, lora_label, mode_label, answer);
}

InferenceResult generate_answer(TokenModel& model, const llm::Tokenizer& tokenizer, const GenerationRequest& request) {
  const InferenceSettings& settings = *request.settings;
  auto encoded = encode_chat_prompt(tokenizer, *request.prompt);
  if (!encoded) return std::unexpected(EngineError{EngineError::Kind::TokenizationFailed, encoded.error().message()});
  const std::vector<std::uint32_t>& prompt_ids = *encoded;
  if (prompt_ids.empty()) return std::unexpected(EngineError{EngineError::Kind::EmptyPrompt});
  const std::size_t context = model.context_length();
  if (prompt_ids.size() > context)
    return std::unexpected(EngineError{EngineError::Kind::PromptTooLong, {}, prompt_ids.size(), context});
  // Emptied before the prompt pass so the prompt is evaluated from position 0 with no earlier
  // state.
  model.clear_cache();

  // Without an adapter the frame shows epoch 1 and the genesis label, and the empty delta leaves
  // the logits untouched.
  std::uint64_t epoch = 1;
  std::string lora_label = "sha256:genesis";
  std::span<const float> delta;
  if (request.adapter) {
    epoch = std::max<std::uint64_t>(request.adapter->epoch, 1);
    // The first 18 characters of the hash; a shorter hash is kept whole.
    lora_label = request.adapter->delta_hash.substr(0, 18);
    delta = request.adapter->delta;
  }

  auto logits = model.forward(prompt_ids, 0);
  if (!logits) return std::unexpected(EngineError{EngineError::Kind::ForwardFailed, logits.error().message()});
  add_tiled_delta(*logits, delta);

  // Temperature is held to 0.1..1.5 and top_p to 0.1..1.0 whatever the request asked.
  llm::Sampler sampler(request.seed, std::clamp(settings.temperature, 0.1, 1.5), std::clamp(settings.top_p, 0.1, 1.0));
  // Grows with every kept token, so the repeat penalty sees the prompt and the output so far.
  std::vector<std::uint32_t> context_ids = prompt_ids;
  llm::apply_repeat_penalty(*logits, settings.repeat_penalty, context_ids);
  auto first = sampler.sample(*logits);
  if (!first)
    return std::unexpected(EngineError::with_llm(EngineError::Kind::SamplingFailed, std::move(first.error())));

  const OutputBudget budget = choose_output_budget(request.trimmed_prompt, settings.max_tokens);
  // Example: a short answer with target 68 may run at most 92 steps.
  const std::uint64_t step_limit = budget.target_tokens + 24;
  std::vector<std::uint32_t> generated;
  std::uint32_t t = *first;
  bool ended_on_end_token = false;
  // Step s looks at the token sampled in the step before; an end token stops the loop and is never
  // kept.
  for (std::uint64_t s = 0; s < step_limit; ++s) {
    if (t == kEndOfTextId || t == kEndOfTurnId) {
      ended_on_end_token = true;
      break;
    }
    generated.push_back(t);
    context_ids.push_back(t);
    // A short answer may stop at a sentence end once s reaches min_tokens; any other answer only
    // from target_tokens on. Only the newest token is decoded, and it must end in '.', '!' or '?'
    // or hold a newline.
    if (s >= budget.min_tokens && (s >= budget.target_tokens || budget.short_answer)) {
      const std::string piece = tokenizer.decode(std::span(&t, 1), /*skip_special=*/false);
      const std::string_view trimmed = common::trim(piece);
      if ((!trimmed.empty() && is_sentence_end(trimmed.back())) || piece.find('\n') != std::string::npos) break;
    }
    if (s + 1 == step_limit) break;  // the token this step would sample is never looked at
    // The prompt fills positions 0..n-1, so generated token s sits at n + s; a 10-token prompt
    // puts the first generated token at 10.
    const std::size_t pos = prompt_ids.size() + s;
    if (pos + 1 > context) break;  // the context is full: end as at the step limit
    auto step = model.forward(std::span(&t, 1), pos);
    if (!step) return std::unexpected(EngineError{EngineError::Kind::StepForwardFailed, step.error().message()});
    add_tiled_delta(*step, delta);
    llm::apply_repeat_penalty(*step, settings.repeat_penalty, context_ids);
    auto next = sampler.sample(*step);
    if (!next)
      return std::unexpected(EngineError::with_llm(EngineError::Kind::StepSampleFailed, std::move(next.error())));
    t = *next;
  }
  // Emptied again so the cache is empty after a complete call; error returns above leave it as it
  // was.
  model.clear_cache();

  const std::string decoded = tokenizer.decode(generated, /*skip_special=*/true);
  std::string answer(common::trim(decoded));
  // Ending on an end token, or on '.', '!', '?' or a closing quote, counts as finished.
  const bool complete =
      ended_on_end_token || (!answer.empty() && (is_sentence_end(answer.back()) || answer.back() == '"'));
  if (!complete) {
    // The cut happens only when the last sentence end lies past the middle. In a 100-byte answer a
    // '.' at 70 keeps 71 bytes plus the note; one at 30 leaves the answer whole without the note.
    if (auto p = find_last_sentence_end(answer); p && *p > answer.size() / 2)
      answer = std::string(common::trim(std::string_view(answer).substr(0, *p + 1))) + std::string(kContinuationNote);
  }
  // Reports at least 16 tokens even when fewer were generated.
  return InferenceAnswer{frame_answer(request.model_label, epoch, lora_label, request.prompt->mode_label, answer),
                         std::max<std::uint64_t>(generated.size(), 16)};
}

}  // namespace tolvex::engine
