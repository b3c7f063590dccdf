/*
 * Tests the LoRA training path. The analytic loss and gradients are checked against a separate
 * double-precision reference. The hashed fallback ids and training windows are checked, along with
 * when a tokenizer file takes their place. run_lora_training_task is checked together with the
 * adapter file it persists. Tasks run against an engine whose curiosity sources cannot be reached,
 * so they train on the bootstrap shard or on a stored one. After each task the adapter file is
 * read back to check its step count, epoch, shape and delta hash, and to check that the next task
 * resumes from it. Damaged adapter files, failed saves and concurrent tasks are also covered.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <cmath>
#include <regex>

#include "common/crypto.hpp"
#include "common/json_codec.hpp"
#include "evolution/lora.hpp"
#include "evolution_fixture.hpp"
#include "llm/tokenizer.hpp"

namespace tolvex::evolution {
namespace {

using namespace test;

// Nothing answers on port 1, so every curiosity fetch fails at once.
CuriositySources unreachable() {
  CuriositySources s;
  s.preprint_host = s.encyclopedia_host = "127.0.0.1:1";
  // The timeouts only limit a fetch that does not fail at once.
  s.preprint_timeout = s.encyclopedia_timeout = std::chrono::seconds(5);
  return s;
}

// Reads the adapter as it was saved, so the checks see the persisted state rather than the
// engine's memory.
PersistedLoraAdapter read_adapter(const fs::path& dir) {
  return json::from_text<PersistedLoraAdapter>(slurp(dir / kAdapterFile)).value();
}

// The loss of scale * (X A B) against Y, in double precision, written out
// independently of the tensor code.
double reference_loss(const llm::Tensor& x, const llm::Tensor& y, const std::vector<double>& a,
                      const std::vector<double>& b, double scale, std::size_t hidden, std::size_t rank) {
  // A is hidden×rank and B is rank×hidden, both row-major. For each row k, h = x_k·A, and each
  // output column is scale·(h·B) compared with y. The squared errors are averaged over
  // rows·hidden.
  const std::size_t rows = x.shape()[0];
  double sum = 0;
  for (std::size_t k = 0; k < rows; ++k) {
    std::vector<double> h(rank, 0.0);
    for (std::size_t r = 0; r < rank; ++r)
      for (std::size_t j = 0; j < hidden; ++j) h[r] += x.data()[k * hidden + j] * a[j * rank + r];
    for (std::size_t c = 0; c < hidden; ++c) {
      double p = 0;
      for (std::size_t r = 0; r < rank; ++r) p += h[r] * b[r * hidden + c];
      const double d = scale * p - y.data()[k * hidden + c];
      sum += d * d;
    }
  }
  return sum / static_cast<double>(rows * hidden);
}

TEST(LoraStep, GradientsMatchFiniteDifferences) {
  const std::vector<std::uint32_t> input{17, 900, 4242, 128001, 5, 77, 31000, 2};
  const std::vector<std::uint32_t> target{900, 4242, 128001, 5, 77, 31000, 2, 64};
  auto features = lora_features(input, target, kLoraHidden).value();
  auto m = init_lora_matrices(kLoraHidden, kLoraRank).value();
  // Move away from the fixed start so that no gradient entry is trivially small.
  for (float& v : m.b.data()) v += 0.03f;
  // Stored rank 8 and alpha 16 give 16/8 = 2, the same scale passed again below when the task is
  // resumed.
  const float scale = kLoraAlpha / kLoraRank;
  auto grads = lora_loss_and_gradients(features.first, features.second, m.a, m.b, scale).value();

  std::vector<double> a(m.a.data().begin(), m.a.data().end()), b(m.b.data().begin(), m.b.data().end());
  const double base = reference_loss(features.first, features.second, a, b, scale, kLoraHidden, kLoraRank);
  // The tolerance is relative to the loss, because the tensor code works in float and the
  // reference in double.
  EXPECT_NEAR(grads.loss, base, 1e-5 * base);

  const double eps = 1e-4;
  auto check = [&](std::vector<double>& w, const llm::Tensor& grad, const char* name) {
    double worst = 0, largest = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const double keep = w[i];
      w[i] = keep + eps;
      const double up = reference_loss(features.first, features.second, a, b, scale, kLoraHidden, kLoraRank);
      w[i] = keep - eps;
      const double down = reference_loss(features.first, features.second, a, b, scale, kLoraHidden, kLoraRank);
      w[i] = keep;
      // Central difference: (L(w+eps) − L(w−eps)) / (2·eps). The loss is quadratic in each weight,
      // so this matches the true derivative apart from rounding.
      const double numeric = (up - down) / (2 * eps);
      worst = std::max(worst, std::abs(numeric - grad.data()[i]));
      largest = std::max(largest, std::abs(numeric));
    }
    // A largest entry above 1e-4 makes the relative bound on the worst error meaningful.
    EXPECT_GT(largest, 1e-4) << name;
    EXPECT_LT(worst, 2e-5 * largest) << name;  // the loss is quadratic in each matrix: exact differences
  };
  check(a, grads.grad_a, "A");
  check(b, grads.grad_b, "B");
}

TEST(LoraStep, FallbackIdsAndWindows) {
  // A one-word text gives one hashed id followed by eight copies of 128001, for nine ids in all.
  EXPECT_EQ(fallback_token_ids("abc", 65), (std::vector<std::uint32_t>{88331, 128001, 128001, 128001, 128001, 128001,
                                                                       128001, 128001, 128001}));
  // Tabs, newlines and repeated spaces all split words, so three words give three hashed ids and
  // six copies of 128001.
  auto three = fallback_token_ids(" a\tb\n c ", 65);
  ASSERT_EQ(three.size(), 9u);
  EXPECT_EQ(std::count(three.begin(), three.end(), 128001u), 6);
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "w" + std::to_string(i) + " ";
  // A text of 100 words is cut to the limit of 65 ids.
  EXPECT_EQ(fallback_token_ids(long_text, 65).size(), 65u);
  EXPECT_EQ(fallback_token_ids(training_text(bootstrap_shard()), 65).size(), 21u);

  struct Case {
    std::size_t n, input, target;
  };
  // With 9, 21 or 65 ids, both windows hold n−1 ids. With 6 or 4 ids, the input keeps all n ids
  // and the target holds n−1. In every case the target starts one id after the input.
  for (const Case c : {Case{9, 8, 8}, Case{6, 6, 5}, Case{4, 4, 3}, Case{21, 20, 20}, Case{65, 64, 64}}) {
    std::vector<std::uint32_t> ids(c.n);
    for (std::size_t i = 0; i < c.n; ++i) ids[i] = static_cast<std::uint32_t>(i + 1);
    auto [in, tg] = training_windows(ids);
    EXPECT_EQ(in.size(), c.input) << c.n;
    EXPECT_EQ(tg.size(), c.target) << c.n;
    EXPECT_EQ(in.front(), 1u);
    EXPECT_EQ(tg.front(), 2u);
  }
  // An empty input with a non-empty target gives no features.
  EXPECT_FALSE(lora_features({}, std::vector<std::uint32_t>{1}, kLoraHidden));
}

TEST(LoraStep, TokenizerFileIsUsedWhenItGivesMoreThanThreeIds) {
  TempDir dir;
  fs::create_directories(dir.path / "models");
  fs::copy_file(TOLVEX_SOURCE_DIR "/tests/fixtures/tokenizer/tiny_tokenizer.json",
                dir.path / "models" / "tokenizer.json");
  auto tok = llm::Tokenizer::from_file(dir.path / "models" / "tokenizer.json").value();
  const std::string text = "Topic: hello world\nAbstract: the quick brown fox jumps over the lazy dog";
  // The expected ids come straight from the tokenizer, cut to 65, the same limit passed to
  // tokenize_text.
  auto want = tok.encode(text, true, true);
  ASSERT_GT(want.size(), 3u);
  if (want.size() > 65) want.resize(65);
  EXPECT_EQ(tokenize_text(dir.path, text, 65), want);
  // A text the tokenizer turns into 3 ids or fewer goes to the word hashes.
  for (const std::string short_text : {"", "a"}) {
    // The check is made only when the fixture tokenizer really gives at most three ids for that
    // text.
    if (tok.encode(short_text, true, true).size() <= 3) {
      EXPECT_EQ(tokenize_text(dir.path, short_text, 65), fallback_token_ids(short_text, 65));
    }
  }
  // An unloadable tokenizer file is passed over.
  put(dir.path / "models" / "tokenizer.json", "{not a tokenizer");
  // An unloadable tokenizer file is skipped without failing, and the word hashes are used.
  EXPECT_EQ(tokenize_text(dir.path, text, 65), fallback_token_ids(text, 65));
}

TEST(LoraTask, BootstrapTrainingThenContinuedFromTheStoredAdapter) {
  TempDir dir;
  auto engine = load_evolution_state(dir.path, unreachable());
  const LoraTrainingTask first = run(run_lora_training_task(*engine, 3));
  EXPECT_EQ(first.source_topic, "Decentralized Verification Invariants");
  EXPECT_TRUE(first.source_shard_id.starts_with("shard-"));
  // The bootstrap text gives 21 ids (see FallbackIdsAndWindows), and windows of 21 give 20 input
  // ids and 20 target ids.
  EXPECT_EQ(first.input_tokens.size(), 20u);
  EXPECT_EQ(first.target_tokens.size(), 20u);
  EXPECT_EQ(first.epoch, 3u);
  // The delta hash is sha256: followed by 28 hex digits, 35 characters in all.
  EXPECT_TRUE(std::regex_match(first.lora_delta_hash, std::regex("sha256:[0-9a-f]{28}")));
  EXPECT_TRUE(std::regex_match(first.gradient_canary_expected_hash, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(first.task_id, std::regex("lora-task-[0-9a-f-]{36}")));
  EXPECT_LT(first.post_step_loss, first.initial_loss);
  // The canary hash is the SHA-256 of this proof text, with both losses written to six decimals.
  const std::string proof = fmt::format("REAL_LORA_PROOF_V1:3:{}:{}:{:.6f}:{:.6f}:{}", first.task_id,
                                        first.source_shard_id, first.initial_loss, first.post_step_loss,
                                        first.lora_delta_hash);
  EXPECT_EQ(first.gradient_canary_expected_hash, common::sha256_hex(proof));
  EXPECT_TRUE(engine->shards_snapshot().empty());  // the bootstrap shard is never stored

  const PersistedLoraAdapter stored = read_adapter(dir.path);
  // Each task applies 16 steps, so the second task below brings the total to 32.
  EXPECT_EQ(stored.steps_applied, 16u);
  EXPECT_EQ(stored.epoch, 3u);
  EXPECT_EQ(stored.rank, 8u);
  EXPECT_EQ(stored.hidden_dim, 64u);
  EXPECT_EQ(stored.delta_hash, first.lora_delta_hash);
  EXPECT_EQ(stored.last_loss, first.post_step_loss);
  auto a = llm::Tensor::from_vector(stored.matrix_a, {64, 8}).value();
  auto b = llm::Tensor::from_vector(stored.matrix_b, {8, 64}).value();
  EXPECT_EQ(adapter_delta_hash(a, b), stored.delta_hash);

  // The second task starts from the stored matrices, not from fresh ones.
  auto features = lora_features(first.input_tokens, first.target_tokens, kLoraHidden).value();
  // The loss recomputed from the saved matrices at scale 2 must equal the second task's starting
  // loss, which shows the task resumed from the file.
  const float resumed_loss = lora_loss_and_gradients(features.first, features.second, a, b, 2.0f)->loss;
  const LoraTrainingTask second = run(run_lora_training_task(*engine, 4));
  EXPECT_FLOAT_EQ(second.initial_loss, resumed_loss);
  EXPECT_NE(second.lora_delta_hash, first.lora_delta_hash);
  EXPECT_EQ(read_adapter(dir.path).steps_applied, 32u);
  EXPECT_EQ(read_adapter(dir.path).epoch, 4u);

  const std::string value = json::to_value(second).dump();
  // The reply value sorts its keys, and lora_alpha is written as 16.0, with a decimal point.
  EXPECT_TRUE(value.starts_with("{\"credits_reward\":2.5,\"epoch\":4,\"gradient_canary_expected_hash\":")) << value;
  EXPECT_NE(value.find("\"lora_alpha\":16.0,"), std::string::npos) << value;
}

TEST(LoraTask, UnusableAdapterFilesStartFromFreshMatrices) {
  TempDir seed_dir;
  auto seed = load_evolution_state(seed_dir.path, unreachable());
  (void)run(run_lora_training_task(*seed, 1));
  const PersistedLoraAdapter good = read_adapter(seed_dir.path);

  struct Case {
    const char* name;
    std::function<std::string()> file;
    // A count of 16 means the file was dropped and fresh matrices were used; 32 means training
    // continued from the file.
    std::uint64_t steps_after;
    std::uint64_t epoch_read;
  };
  const Case cases[] = {
      {"511 values in A",
       [&] {
         auto a = good;
         a.matrix_a.pop_back();
         return json::to_text(a, true);
       },
       16, 0},
      {"rank 4 but 512 values each",
       [&] {
         auto a = good;
         a.rank = 4;
         return json::to_text(a, true);
       },
       32, 0},
      {"last loss not finite (written as null)",
       [&] {
         auto a = good;
         a.last_loss = std::nanf("");
         return json::to_text(a, true);
       },
       16, 0},
      {"no epoch key",
       [&] { return std::regex_replace(json::to_text(good, true), std::regex(",\n  \"epoch\": 1"), ""); },
       32, 1},
      {"not JSON", [] { return std::string("{\"rank\": 8,"); }, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string text = c.file();
    put(dir.path / kAdapterFile, text);
    if (c.epoch_read) {
      EXPECT_EQ(json::from_text<PersistedLoraAdapter>(text)->epoch, c.epoch_read);
    }
    auto engine = load_evolution_state(dir.path, unreachable());
    (void)run(run_lora_training_task(*engine, 2));
    const PersistedLoraAdapter after = read_adapter(dir.path);
    EXPECT_EQ(after.steps_applied, c.steps_after);
    EXPECT_EQ(after.rank, 8u);
    EXPECT_EQ(after.epoch, 2u);
  }
}

TEST(LoraTask, FailedAdapterSaveKeepsTheOldFileAndStillReports) {
  TempDir dir;
  auto engine = load_evolution_state(dir.path, unreachable());
  (void)run(run_lora_training_task(*engine, 1));
  const std::string before = slurp(dir.path / kAdapterFile);
  std::optional<LoraTrainingTask> task;
  {
    // The cap makes the adapter save fail while it is in force.
    FileSizeLimit limit(4096);  // the adapter file runs to some 15 KB
    task = run(run_lora_training_task(*engine, 1));
  }
  EXPECT_EQ(slurp(dir.path / kAdapterFile), before);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{kAdapterFile});
  // The task still reports its own new hash, even though the file keeps the previous one.
  EXPECT_NE(task->lora_delta_hash, read_adapter(dir.path).delta_hash);
  EXPECT_EQ(task->lora_delta_hash.size(), 35u);
}

TEST(LoraTask, ConcurrentTasksEachContinueFromThePreviousOne) {
  TempDir dir;
  auto engine = load_evolution_state(dir.path, unreachable());
  KnowledgeShard s = bootstrap_shard();
  s.source = "arXiv:1";
  engine->store_shard(s);
  boost::asio::thread_pool pool(4);
  std::vector<std::future<LoraTrainingTask>> tasks;
  for (int i = 0; i < 6; ++i)
    tasks.push_back(boost::asio::co_spawn(pool, run_lora_training_task(*engine, 1), boost::asio::use_future));
  std::set<std::string> hashes;
  for (auto& t : tasks) hashes.insert(t.get().lora_delta_hash);
  pool.join();
  // Six distinct hashes and 96 = 6×16 saved steps show that each task's update was kept. The file
  // ends with one of the six hashes.
  EXPECT_EQ(hashes.size(), 6u);
  const PersistedLoraAdapter after = read_adapter(dir.path);
  EXPECT_EQ(after.steps_applied, 96u);
  EXPECT_TRUE(hashes.contains(after.delta_hash));
}

}  // namespace
}  // namespace tolvex::evolution
