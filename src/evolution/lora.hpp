// The node's low-rank adapter and one training task on it. A task takes the
// newest knowledge shard (running one curiosity cycle when none is stored,
// else a built-in bootstrap shard), turns "Topic: ...\nAbstract: ..." into at
// most 65 token ids, trains the rank-8 adapter (A: 64 x 8, B: 8 x 64) for 16
// gradient-descent passes on sine/cosine features of consecutive id pairs,
// writes it to lora_adapter_delta.json and returns a LoraTrainingTask with the
// losses, the adapter's delta hash and a proof hash.
//
// The adapter lives only in its file. A step holds the engine's adapter lock
// from the file read to the end of its write, so overlapping tasks continue
// from each other's matrices. The tokenizing and tensor work of a task runs
// on the engine's one training thread (EvolutionEngine::training_pool), never
// on the caller's I/O thread. A task
// never fails: a failed tensor step reports fixed losses and the text digest.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "evolution/evolution_engine.hpp"
#include "evolution/evolution_error.hpp"
#include "llm/tensor.hpp"

namespace tolvex::evolution {

inline constexpr std::size_t kLoraRank = 8;
inline constexpr std::size_t kLoraHidden = 64;
inline constexpr std::uint64_t kLoraStepsPerTask = 16;
inline constexpr float kLoraAlpha = 16.0f;
inline constexpr std::size_t kTaskMaxIds = 65;
inline constexpr float kLearningRate = 0.05f;

// lora_adapter_delta.json. "epoch" is the epoch the training task was called
// with; a file without it reads as epoch 1.
struct PersistedLoraAdapter {
  std::uint64_t rank = 0;
  std::uint64_t hidden_dim = 0;
  float alpha = 0;
  std::uint64_t steps_applied = 0;
  float last_loss = 0;
  std::vector<float> matrix_a;  // hidden x rank, row by row
  std::vector<float> matrix_b;  // rank x hidden, row by row
  std::string delta_hash;
  common::UtcTime updated_at{};
  std::uint64_t epoch = 1;
};
TOLVEX_JSON_RECORD(PersistedLoraAdapter);

struct LoraStepOutcome {
  float initial_loss = 0;
  float post_step_loss = 0;
  std::string delta_hash;  // "sha256:" + 28 hex
};

struct LoraTrainingTask {
  std::string task_id;
  std::uint64_t epoch = 0;
  std::string source_shard_id;
  std::string source_topic;
  std::vector<std::uint32_t> input_tokens;
  std::vector<std::uint32_t> target_tokens;
  std::uint64_t lora_rank = kLoraRank;
  float lora_alpha = kLoraAlpha;
  float initial_loss = 0;
  float post_step_loss = 0;
  std::string gradient_canary_expected_hash;
  std::string lora_delta_hash;
  double credits_reward = 2.5;
};
TOLVEX_JSON_RECORD(LoraTrainingTask);

struct LoraMatrices {
  llm::Tensor a;  // hidden x rank
  llm::Tensor b;  // rank x hidden
  std::uint64_t steps_applied = 0;
};

// The built-in shard a task trains on when none is stored and none can be fetched.
KnowledgeShard bootstrap_shard();

// Token ids of `text`: the first of data_dir/models/tokenizer.json and
// LOCALAPPDATA/Tolvex/tolvex_data/models/tokenizer.json that loads and gives
// more than 3 ids (cut to max_ids), else fallback_token_ids. Never fails.
std::vector<std::uint32_t> tokenize_text(const std::filesystem::path& data_dir, std::string_view text,
                                         std::size_t max_ids);
// White-space words hashed (FNV-1a 32, mod 128000, 0 -> 1), at most max_ids,
// filled up to 9 ids with 128001.
std::vector<std::uint32_t> fallback_token_ids(std::string_view text, std::size_t max_ids);

// A[i] = sin(i * 0.137) * 0.08, B[i] = cos(i * 0.271) * 0.02; steps 0.
std::expected<LoraMatrices, EvolutionError> init_lora_matrices(std::size_t hidden, std::size_t rank);

// X[k][j-1] = sin(j * 0.013 * input[k]) / 2 and Y[k][j-1] = cos(j * 0.013 * target[k]) / 2
// over rows = min(len) rows (an error for an empty list).
std::expected<std::pair<llm::Tensor, llm::Tensor>, EvolutionError> lora_features(std::span<const std::uint32_t> input,
                                                                                 std::span<const std::uint32_t> target,
                                                                                 std::size_t hidden);

// The mean squared error of scale * (X A B) against Y and its gradients with
// respect to A and B.
struct LoraGradients {
  float loss = 0;
  llm::Tensor grad_a;
  llm::Tensor grad_b;
};
std::expected<LoraGradients, EvolutionError> lora_loss_and_gradients(const llm::Tensor& x, const llm::Tensor& y,
                                                                     const llm::Tensor& a, const llm::Tensor& b,
                                                                     float scale);

// "sha256:" + the first 28 hex digits of the digest of A's then B's values as
// little-endian 32-bit floats.
std::string adapter_delta_hash(const llm::Tensor& a, const llm::Tensor& b);

// Reads the adapter (fresh matrices when the file is missing, unreadable or of
// the wrong size), runs `steps` passes (at least 1) and writes the adapter
// back whole with `epoch`. A failed write is dropped; the outcome is returned
// all the same. A tensor error ends the step with its text, nothing written.
std::expected<LoraStepOutcome, EvolutionError> lora_training_step(
    EvolutionEngine& engine, std::span<const std::uint32_t> input, std::span<const std::uint32_t> target,
    std::size_t rank, std::size_t hidden, std::uint64_t steps, float alpha, std::uint64_t epoch);

// One training task at `epoch` (see the header comment). Never fails.
boost::asio::awaitable<LoraTrainingTask> run_lora_training_task(EvolutionEngine& engine, std::uint64_t epoch);

// The task's text and windows: "Topic: {}\nAbstract: {}" and, for n ids,
// w = max(n - 1, 8): input = first min(w, n) ids, target = ids from the
// second on, at most w.
std::string training_text(const KnowledgeShard& shard);
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> training_windows(
    const std::vector<std::uint32_t>& ids);

}  // namespace tolvex::evolution
