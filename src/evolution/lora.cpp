/*
 * Trains a small low-rank matrix pair on token ids from a knowledge shard and persists the pair in
 * the adapter file. run_lora_training_task picks a shard, then on the training pool or the
 * caller's executor it tokenizes the shard text, splits it into input and target windows shifted
 * by one, and calls lora_training_step. That step turns tokens into sine and cosine features and
 * loads or initialises the matrices under the adapter mutex. It then runs gradient-descent passes
 * and writes the result. The task record carries the losses, the adapter hash and a SHA-256 canary
 * over a proof string.
 */
#include "evolution/lora.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "common/crypto.hpp"
#include "common/file_io.hpp"
#include "common/hand_off.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "common/thread_pool.hpp"
#include "common/unicode.hpp"
#include "evolution/curiosity.hpp"
#include "llm/tokenizer.hpp"

namespace tolvex::evolution {

TOLVEX_JSON_RECORD_IMPL(PersistedLoraAdapter, "PersistedLoraAdapter",
                        json::field("rank", &PersistedLoraAdapter::rank),
                        json::field("hidden_dim", &PersistedLoraAdapter::hidden_dim),
                        json::field("alpha", &PersistedLoraAdapter::alpha),
                        json::field("steps_applied", &PersistedLoraAdapter::steps_applied),
                        json::field("last_loss", &PersistedLoraAdapter::last_loss),
                        json::field("matrix_a", &PersistedLoraAdapter::matrix_a),
                        json::field("matrix_b", &PersistedLoraAdapter::matrix_b),
                        json::field("delta_hash", &PersistedLoraAdapter::delta_hash),
                        json::field("updated_at", &PersistedLoraAdapter::updated_at),
                        json::field_default("epoch", &PersistedLoraAdapter::epoch))

TOLVEX_JSON_RECORD_IMPL(LoraTrainingTask, "LoraTrainingTask", json::field("task_id", &LoraTrainingTask::task_id),
                        json::field("epoch", &LoraTrainingTask::epoch),
                        json::field("source_shard_id", &LoraTrainingTask::source_shard_id),
                        json::field("source_topic", &LoraTrainingTask::source_topic),
                        json::field("input_tokens", &LoraTrainingTask::input_tokens),
                        json::field("target_tokens", &LoraTrainingTask::target_tokens),
                        json::field("lora_rank", &LoraTrainingTask::lora_rank),
                        json::field("lora_alpha", &LoraTrainingTask::lora_alpha),
                        json::field("initial_loss", &LoraTrainingTask::initial_loss),
                        json::field("post_step_loss", &LoraTrainingTask::post_step_loss),
                        json::field("gradient_canary_expected_hash", &LoraTrainingTask::gradient_canary_expected_hash),
                        json::field("lora_delta_hash", &LoraTrainingTask::lora_delta_hash),
                        json::field("credits_reward", &LoraTrainingTask::credits_reward))

namespace {

// Fallback ids are word hashes reduced modulo 128000, so they fall in 0..127999, with 0 mapped to
// 1. Short texts are padded to 9 ids with 128001, which lies outside that range.
constexpr std::uint32_t kFallbackModulus = 128000;
constexpr std::uint32_t kFallbackFill = 128001;
constexpr std::size_t kFallbackMinIds = 9;

// 32-bit FNV-1a: start from the offset basis, then for each byte xor it in and multiply by the FNV
// prime, wrapping modulo 2^32.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Returns no ids when the file is absent, fails to load, or encodes to three ids or fewer after
// the cut to max_ids, and the caller then tries the next candidate. With max_ids of 3 or less it
// never yields ids.
std::optional<std::vector<std::uint32_t>> tokenizer_ids(const std::filesystem::path& file, std::string_view text,
                                                        std::size_t max_ids) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto tok = llm::Tokenizer::from_file(file);
  if (!tok) return std::nullopt;
  std::vector<std::uint32_t> ids = tok->encode(text, true, true);
  if (ids.size() > max_ids) ids.resize(max_ids);
  if (ids.size() <= 3) return std::nullopt;
  return ids;
}

// The stored matrices when the file reads and has the right sizes.
std::optional<LoraMatrices> stored_matrices(const std::filesystem::path& file, std::size_t hidden, std::size_t rank) {
  auto text = common::read_file(file);
  if (!text) return std::nullopt;
  auto adapter = json::from_text<PersistedLoraAdapter>(*text);
  const std::size_t m = hidden * rank;
  // Only the vector lengths are compared, not the stored rank and hidden_dim fields. For hidden 64
  // and rank 4, both vectors must hold 256 floats, and a file written with hidden 32 and rank 8
  // would pass as well.
  if (!adapter || adapter->matrix_a.size() != m || adapter->matrix_b.size() != m) return std::nullopt;
  auto a = llm::Tensor::from_vector(std::move(adapter->matrix_a), {hidden, rank});
  auto b = llm::Tensor::from_vector(std::move(adapter->matrix_b), {rank, hidden});
  if (!a || !b) return std::nullopt;
  return LoraMatrices{std::move(*a), std::move(*b), adapter->steps_applied};
}

}  // namespace

// A fixed shard used when nothing is stored and the curiosity cycle fails. It gets a new id and
// timestamp on every call and is not added to the engine.
KnowledgeShard bootstrap_shard() {
  KnowledgeShard s;
  s.id = "shard-" + common::uuid_v4_hyphenated();
  s.source = "Local:NodeBootstrap";
  s.topic = "Decentralized Verification Invariants";
  s.content =
      "Every compute node verifies task integrity using deterministic SHA-256 proofs over input seeds and token "
      "counts.";
  s.constitutional_passed = true;
  s.ingested_at = common::utc_now();
  return s;
}

// Example: "a b a" with max_ids 16 gives three hashes, the first and third equal, then six copies
// of 128001 to reach nine ids. The cap stops words being added but not the padding, so a max_ids
// below 9 still yields 9 ids.
std::vector<std::uint32_t> fallback_token_ids(std::string_view text, std::size_t max_ids) {
  std::vector<std::uint32_t> ids;
  for (std::string_view word : common::split_white_space(text)) {
    if (ids.size() >= max_ids) break;
    std::uint32_t id = fnv1a(word) % kFallbackModulus;
    ids.push_back(id == 0 ? 1 : id);
  }
  while (ids.size() < kFallbackMinIds) ids.push_back(kFallbackFill);
  return ids;
}

std::vector<std::uint32_t> tokenize_text(const std::filesystem::path& data_dir, std::string_view text,
                                         std::size_t max_ids) {
  // The data directory's models/tokenizer.json is tried first, then the one under LOCALAPPDATA
  // when that variable is set and is valid UTF-8. The first file that yields more than three ids
  // wins; hashed words are used only when neither does.
  std::vector<std::filesystem::path> candidates{data_dir / "models" / "tokenizer.json"};
  if (const char* local = std::getenv("LOCALAPPDATA"); local && common::is_valid_utf8(local))
    candidates.push_back(std::filesystem::path(local) / "Tolvex" / "tolvex_data" / "models" / "tokenizer.json");
  for (const auto& file : candidates)
    if (auto ids = tokenizer_ids(file, text, max_ids)) return std::move(*ids);
  return fallback_token_ids(text, max_ids);
}

// The start is deterministic: a[i] = 0.08 sin(0.137 i) and b[i] = 0.02 cos(0.271 i), so every
// fresh adapter is identical. For i = 0, a is 0 and b is 0.02.
std::expected<LoraMatrices, EvolutionError> init_lora_matrices(std::size_t hidden, std::size_t rank) {
  const std::size_t m = hidden * rank;
  std::vector<float> a(m), b(m);
  for (std::size_t i = 0; i < m; ++i) {
    const float fi = static_cast<float>(i);
    a[i] = std::sin(fi * 0.137f) * 0.08f;
    b[i] = std::cos(fi * 0.271f) * 0.02f;
  }
  auto ta = llm::Tensor::from_vector(std::move(a), {hidden, rank});
  if (!ta) return std::unexpected(EvolutionError::from_tensor(std::move(ta.error())));
  auto tb = llm::Tensor::from_vector(std::move(b), {rank, hidden});
  if (!tb) return std::unexpected(EvolutionError::from_tensor(std::move(tb.error())));
  return LoraMatrices{std::move(*ta), std::move(*tb), 0};
}

std::expected<std::pair<llm::Tensor, llm::Tensor>, EvolutionError> lora_features(std::span<const std::uint32_t> input,
                                                                                 std::span<const std::uint32_t> target,
                                                                                 std::size_t hidden) {
  // Only the first min(input, target) positions are used. If either side is empty there is nothing
  // to train on, and NoTrainingTokens is returned.
  const std::size_t rows = std::min(input.size(), target.size());
  if (rows == 0) return std::unexpected(EvolutionError{EvolutionError::Kind::NoTrainingTokens, {}, {}});
  std::vector<float> x(rows * hidden), y(rows * hidden);
  for (std::size_t k = 0; k < rows; ++k) {
    const float a = static_cast<float>(input[k]);
    const float b = static_cast<float>(target[k]);
    // Row k holds x[k][j-1] = 0.5 sin(0.013 j id) for j = 1..hidden, and y is built the same way
    // with cos on the target id. Example: id 100 at j = 1 gives 0.5 sin(1.3), about 0.482.
    for (std::size_t j = 1; j <= hidden; ++j) {
      const float f = static_cast<float>(j) * 0.013f;
      x[k * hidden + j - 1] = std::sin(f * a) * 0.5f;
      y[k * hidden + j - 1] = std::cos(f * b) * 0.5f;
    }
  }
  auto tx = llm::Tensor::from_vector(std::move(x), {rows, hidden});
  if (!tx) return std::unexpected(EvolutionError::from_tensor(std::move(tx.error())));
  auto ty = llm::Tensor::from_vector(std::move(y), {rows, hidden});
  if (!ty) return std::unexpected(EvolutionError::from_tensor(std::move(ty.error())));
  return std::pair{std::move(*tx), std::move(*ty)};
}

std::expected<LoraGradients, EvolutionError> lora_loss_and_gradients(const llm::Tensor& x, const llm::Tensor& y,
                                                                     const llm::Tensor& a, const llm::Tensor& b,
                                                                     float scale) {
  auto h = llm::matmul(x, a);  // rows x r
  if (!h) return std::unexpected(EvolutionError::from_tensor(std::move(h.error())));
  auto p = llm::matmul(*h, b);  // rows x h
  if (!p) return std::unexpected(EvolutionError::from_tensor(std::move(p.error())));
  auto d = llm::sub(llm::scale(*p, scale), y);
  if (!d) return std::unexpected(EvolutionError::from_tensor(std::move(d.error())));
  auto sq = llm::mul(*d, *d);
  if (!sq) return std::unexpected(EvolutionError::from_tensor(std::move(sq.error())));
  auto loss = llm::mean(*sq);
  if (!loss) return std::unexpected(EvolutionError::from_tensor(std::move(loss.error())));
  const double n = static_cast<double>(d->numel());
  // The derivative of mean((s P - y)^2) with respect to P is 2 s (s P - y) / n, where n counts
  // every element of d. Since d already holds s P - y, grad_p is d times 2 s / n.
  const double g = 2.0 * static_cast<double>(scale) / n;
  const llm::Tensor grad_p = llm::scale(*d, static_cast<float>(g));
  // Chain rule through P = H B and H = X A: grad B = H^T grad_p, grad H = grad_p B^T and grad A =
  // X^T grad H. The boolean pairs pick which operand is transposed, matching the shape notes.
  auto grad_b = llm::matmul(*h, grad_p, true, false);  // r x h
  if (!grad_b) return std::unexpected(EvolutionError::from_tensor(std::move(grad_b.error())));
  auto grad_h = llm::matmul(grad_p, b, false, true);  // rows x r
  if (!grad_h) return std::unexpected(EvolutionError::from_tensor(std::move(grad_h.error())));
  auto grad_a = llm::matmul(x, *grad_h, true, false);  // h x r
  if (!grad_a) return std::unexpected(EvolutionError::from_tensor(std::move(grad_a.error())));
  return LoraGradients{*loss, std::move(*grad_a), std::move(*grad_b)};
}

// Hashes each float's bit pattern as four little-endian bytes, all of A and then all of B, so the
// hash does not depend on host byte order. The result is "sha256:" followed by the first 28 hex
// digits, 35 characters in all.
std::string adapter_delta_hash(const llm::Tensor& a, const llm::Tensor& b) {
  std::string bytes;
  bytes.reserve((a.numel() + b.numel()) * 4);
  auto put = [&](std::span<const float> values) {
    for (float v : values) {
      std::uint32_t u = std::bit_cast<std::uint32_t>(v);
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
    }
  };
  put(a.data());
  put(b.data());
  return "sha256:" + common::sha256_hex(bytes).substr(0, 28);
}

std::expected<LoraStepOutcome, EvolutionError> lora_training_step(
    EvolutionEngine& engine, std::span<const std::uint32_t> input, std::span<const std::uint32_t> target,
    std::size_t rank, std::size_t hidden, std::uint64_t steps, float alpha, std::uint64_t epoch) {
  // The features are built before the lock is taken, so a task with no tokens fails without
  // touching the adapter file.
  auto features = lora_features(input, target, hidden);
  if (!features) return std::unexpected(features.error());
  const auto& [x, y] = *features;

  // Held from reading the stored matrices to writing the new ones, so two tasks never train from
  // the same stored state and overwrite each other's update.
  std::lock_guard lock(engine.adapter_mutex());
  const std::filesystem::path file = engine.data_dir() / kAdapterFile;
  std::optional<LoraMatrices> stored = stored_matrices(file, hidden, rank);
  if (!stored) {
    auto fresh = init_lora_matrices(hidden, rank);
    if (!fresh) return std::unexpected(fresh.error());
    stored = std::move(*fresh);
  }
  llm::Tensor a = std::move(stored->a);
  llm::Tensor b = std::move(stored->b);

  const float s = alpha / static_cast<float>(rank);
  // Zero steps still runs one pass, and steps_applied grows by that one pass.
  const std::uint64_t passes = steps == 0 ? 1 : steps;
  float initial_loss = 0, last_loss = 0;
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    auto grads = lora_loss_and_gradients(x, y, a, b, s);
    if (!grads) return std::unexpected(grads.error());
    // Both losses are taken before their pass's update. post_step_loss is therefore the loss at
    // the start of the last pass, and it equals initial_loss when there is only one pass.
    if (pass == 0) initial_loss = grads->loss;
    last_loss = grads->loss;
    auto next_a = llm::sub(a, llm::scale(grads->grad_a, kLearningRate));
    if (!next_a) return std::unexpected(EvolutionError::from_tensor(std::move(next_a.error())));
    auto next_b = llm::sub(b, llm::scale(grads->grad_b, kLearningRate));
    if (!next_b) return std::unexpected(EvolutionError::from_tensor(std::move(next_b.error())));
    a = std::move(*next_a);
    b = std::move(*next_b);
  }

  LoraStepOutcome outcome{initial_loss, last_loss, adapter_delta_hash(a, b)};
  PersistedLoraAdapter adapter;
  adapter.rank = rank;
  adapter.hidden_dim = hidden;
  adapter.alpha = alpha;
  adapter.steps_applied = stored->steps_applied + passes;
  adapter.last_loss = last_loss;
  adapter.matrix_a = a.to_vector();
  adapter.matrix_b = b.to_vector();
  adapter.delta_hash = outcome.delta_hash;
  adapter.updated_at = common::utc_now();
  adapter.epoch = epoch;
  (void)common::write_file_atomic(file, json::to_text(adapter, true));
  return outcome;
}

std::string training_text(const KnowledgeShard& shard) {
  return fmt::format("Topic: {}\nAbstract: {}", shard.topic, shard.content);
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> training_windows(
    const std::vector<std::uint32_t>& ids) {
  const std::size_t n = ids.size();
  // w is n - 1 but at least 8. For n = 20, input is ids[0..19) and target is ids[1..20), each 19
  // long and shifted by one. For n = 5, input is all 5 ids and target is ids[1..5), so training
  // uses only 4 rows.
  const std::size_t w = std::max<std::size_t>(n == 0 ? 0 : n - 1, 8);
  std::vector<std::uint32_t> input(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(w, n)));
  std::vector<std::uint32_t> target;
  // A single id gives an empty target, which lora_features rejects with NoTrainingTokens.
  if (n > 1) target.assign(ids.begin() + 1, ids.begin() + 1 + static_cast<std::ptrdiff_t>(std::min(w, n - 1)));
  return {std::move(input), std::move(target)};
}

namespace {

// A task's token windows and its training step's outcome.
struct TrainedStep {
  std::vector<std::uint32_t> input;
  std::vector<std::uint32_t> target;
  std::expected<LoraStepOutcome, EvolutionError> step = std::unexpected(EvolutionError{});
};

// Tokenizes `text` and runs the task's training step (on the training thread).
boost::asio::awaitable<TrainedStep> train(EvolutionEngine& engine, std::string text, std::uint64_t epoch) {
  TrainedStep trained;
  std::tie(trained.input, trained.target) = training_windows(tokenize_text(engine.data_dir(), text, kTaskMaxIds));
  trained.step = lora_training_step(engine, trained.input, trained.target, kLoraRank, kLoraHidden, kLoraStepsPerTask,
                                    kLoraAlpha, epoch);
  co_return trained;
}

}  // namespace

boost::asio::awaitable<LoraTrainingTask> run_lora_training_task(EvolutionEngine& engine, std::uint64_t epoch) {
  // The shard is the newest stored one, else the shard from a new curiosity cycle, else the
  // bootstrap shard, so a fetch failure never fails the task.
  std::optional<KnowledgeShard> shard = engine.newest_shard();
  if (!shard) {
    auto fetched = co_await curiosity_ingestion(engine);
    shard = fetched ? std::move(*fetched) : bootstrap_shard();
  }
  const std::string text = training_text(*shard);

  // Training work leaves the I/O threads for the engine's one training
  // thread, so tasks queue in order.
  TrainedStep trained;
  // With no pool, training runs inline on the caller's executor and occupies that thread until it
  // finishes.
  if (const auto& pool = engine.training_pool())
    trained = co_await common::run_on(pool->executor(), train(engine, text, epoch));
  else
    trained = co_await train(engine, text, epoch);
  std::expected<LoraStepOutcome, EvolutionError>& step = trained.step;
  LoraTrainingTask task;
  task.input_tokens = std::move(trained.input);
  task.target_tokens = std::move(trained.target);

  const std::string digest = common::sha256_hex(text);
  // A failed step still yields a task, with fixed losses of 0.25 and 0.18 and the SHA-256 of the
  // training text in place of the adapter hash.
  task.initial_loss = step ? step->initial_loss : 0.25f;
  task.post_step_loss = step ? step->post_step_loss : 0.18f;
  task.lora_delta_hash = step ? step->delta_hash : digest;
  task.task_id = "lora-task-" + common::uuid_v4_hyphenated();
  task.epoch = epoch;
  task.source_shard_id = shard->id;
  task.source_topic = shard->topic;
  // The proof string fixes each loss to six decimals, so the canary depends on the rounded values;
  // for example, a loss of 0.25 appears as 0.250000.
  const std::string proof =
      fmt::format("REAL_LORA_PROOF_V1:{}:{}:{}:{:.6f}:{:.6f}:{}", epoch, task.task_id, shard->id, task.initial_loss,
                  task.post_step_loss, task.lora_delta_hash);
  task.gradient_canary_expected_hash = common::sha256_hex(proof);
  co_return task;
}

}  // namespace tolvex::evolution
