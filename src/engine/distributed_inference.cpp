/*
 * Runs the two stateless steps of a distributed inference. verify_speculative_draft accepts a
 * leading run of draft tokens. process_activation_stream decodes a payload's activations and mixes
 * them with mix_activations once per layer of its range, up to a cap. It then wraps the result as
 * the payload for the range that follows.
 */
#include "engine/distributed_inference.hpp"

#include <algorithm>
#include <cmath>

#include "common/activation.hpp"

namespace tolvex::engine {

// Every entry starts false, so after the first refusal the rest stay refused; tokens {5, 9, 0, 4}
// give {true, true, false, false}.
std::vector<bool> verify_speculative_draft(const common::SpeculativeDraftBatch& batch) {
  std::vector<bool> accepted(batch.draft_tokens.size(), false);
  for (std::size_t i = 0; i < batch.draft_tokens.size(); ++i) {
    // A probability list shorter than the draft leaves the extra tokens judged by their id alone.
    const bool has_probability = i < batch.draft_probabilities.size();
    // Written so that a NaN probability refuses the token.
    const bool probable = !has_probability || batch.draft_probabilities[i] >= 0.25f;
    if (batch.draft_tokens[i] == 0 || !probable) break;
    accepted[i] = true;
  }
  return accepted;
}

void mix_activations(std::span<float> x, std::uint64_t sequence_step, std::uint64_t passes) {
  const std::size_t count = x.size();
  if (count == 0) return;
  for (std::uint64_t f = 0; f < passes; ++f) {
    // Example: sequence_step 995 in pass f = 1 gives (995 + 7) mod 1000 = 2, so a bias of 0.002.
    const float bias = static_cast<float>((sequence_step + 7 * f) % 1000) * 0.001f;
    // The last value is saved first because x[0] needs its old value, while x[0] itself is
    // overwritten before the last value reads it as `next`.
    const float first_prev = x[count - 1];
    for (std::size_t j = 0; j < count; ++j) {
      const float prev = j == 0 ? first_prev : x[j - 1];
      const float next = x[(j + 1) % count];
      x[j] = std::tanh(next * 0.01f + (prev * 0.01f + x[j] * 0.98f) + bias);
    }
  }
}

std::expected<common::ActivationTensorPayload, EngineError> process_activation_stream(
    const common::ActivationTensorPayload& payload) {
  std::vector<float> x = common::payload_activations(payload);
  const std::size_t count = x.size();
  if (count == 0) return std::unexpected(EngineError{EngineError::Kind::EmptyActivation});

  // Layers 4..10 give 6 passes and a next range of 10..16, held to total_layers; an empty or
  // reversed range still gets one pass.
  std::uint64_t layers = payload.layer_end > payload.layer_start ? payload.layer_end - payload.layer_start : 0;
  if (layers == 0) layers = 1;
  mix_activations(x, payload.sequence_step, std::min(layers, kMaxActivationPasses));
  // The next range keeps the width the payload asked for, whatever the pass cap ran.
  std::uint64_t next_end = payload.layer_end + layers;
  if (next_end < payload.layer_end) next_end = payload.total_layers;  // wrapped: past every layer
  return common::build_activation_payload(payload.session_id, payload.sequence_step, payload.layer_end,
                                          std::min(payload.total_layers, next_end), payload.total_layers, x);
}

}  // namespace tolvex::engine
