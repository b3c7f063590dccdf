// Seeded token sampling over a logits vector, and the repeat penalty.
//
// Sampler draws from softmax(logits / temperature) restricted to the nucleus:
// the smallest set of most probable tokens whose probabilities add up to at
// least top_p (ties broken by the lower id); top_p >= 1 keeps every token.
// Without a temperature (or with one <= 0) it is greedy: the highest logit,
// the lowest id on ties. The random stream is mt19937_64 from the seed, one
// draw per sample, so a seed replays the same choices on any machine.
// Not thread-safe; one per generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>

#include "llm/llm_error.hpp"

namespace tolvex::llm {

class Sampler {
 public:
  Sampler(std::uint64_t seed, std::optional<double> temperature, std::optional<double> top_p);

  // Errors (kind Empty): empty logits, or no finite logit.
  std::expected<std::uint32_t, LlmError> sample(std::span<const float> logits);

 private:
  std::mt19937_64 rng_;
  std::optional<double> temperature_, top_p_;
};

// For penalty > 1: every distinct id among the last `last_n` ids of `context`
// (all of them by default) has its logit divided by the penalty when it is
// zero or positive and multiplied by it when negative, once however often it
// occurs. Ids outside the logits are ignored. penalty <= 1 (or NaN) changes
// nothing.
void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const std::uint32_t> context,
                          std::size_t last_n = SIZE_MAX);

}  // namespace tolvex::llm
