// The two small operations that let other nodes use this node as one step of
// a distributed inference: judging a speculative draft, and running a slice
// of int8 activations through this node's mixing passes. Both are pure
// functions of their argument (no node state, no lock) and cheap enough to
// run in the calling request's task.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/activation.hpp"
#include "engine/engine_error.hpp"

namespace tolvex::engine {

// Passes run for one activation payload at the most, whatever its layer range
// asks, so that no request can hold a thread for long.
inline constexpr std::uint64_t kMaxActivationPasses = 16;

// One entry per draft token: a leading run of accepted tokens (id not 0 and
// probability, when given, at least 0.25), then false from the first refusal on.
std::vector<bool> verify_speculative_draft(const common::SpeculativeDraftBatch& batch);

// Mixes `x` in place for `passes` passes: pass f adds the bias
// ((sequence_step + 7f) mod 1000) x 0.001, and each value takes 1% of both
// neighbours (ring order, the left one already updated in this pass).
void mix_activations(std::span<float> x, std::uint64_t sequence_step, std::uint64_t passes);

// The next payload of the chain: the activations mixed once per layer of the
// payload's range (at least one pass, at most kMaxActivationPasses), covering
// the range that follows. Fails with "Empty activation vector received" when
// the payload holds no activations.
std::expected<common::ActivationTensorPayload, EngineError> process_activation_stream(
    const common::ActivationTensorPayload& payload);

}  // namespace tolvex::engine
