// One adapter training task on a knowledge shard of about 2,000 tokens, as
// POST /api/evolution/train runs it (tokenizer file read and loaded, 65 ids
// kept, 16 passes on the 64 x 8 / 8 x 64 adapter, adapter file written), and
// its parts alone: the tokenizing and the 16-pass step.
//
// usage: tolvex-lora-bench [--tokenizer PATH] [--runs N]
// PATH defaults to the Llama 3 tokenizer.json the tests fetch into the build
// tree; without one the task uses the word-hash ids.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "evolution/lora.hpp"
#include "llm/tokenizer.hpp"

namespace fs = std::filesystem;
using namespace tolvex::evolution;

namespace {

template <class Fn>
double median_ms(int runs, Fn fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

LoraTrainingTask run_task(EvolutionEngine& engine) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  LoraTrainingTask out;
  boost::asio::co_spawn(io, run_lora_training_task(engine, 1), [&](std::exception_ptr, LoraTrainingTask t) {
    out = std::move(t);
    guard.reset();
  });
  io.run();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tokenizer = fs::path(TOLVEX_BINARY_DIR) / "tokenizer-cache" / "llama3" / "tokenizer.json";
  int runs = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tokenizer") tokenizer = argv[i + 1];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("tolvex-lora-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "models");

  // A shard whose training text runs to about 2,000 tokens.
  const std::string sentence =
      "Federated low-rank adapters let volunteer nodes refine a shared model while each proof binds the update "
      "to its input seed and token count. ";
  KnowledgeShard shard{"shard-bench", "arXiv:bench", "Verifiable federated adaptation", "", true, {}};
  std::size_t tokens = 0;
  const bool have_tokenizer = fs::exists(tokenizer);
  if (have_tokenizer) {
    fs::copy_file(tokenizer, dir / "models" / "tokenizer.json");
    auto tok = tolvex::llm::Tokenizer::from_file(tokenizer);
    if (!tok) {
      fmt::print("tokenizer {} does not load: {}\n", tokenizer.string(), tok.error().message);
      return 1;
    }
    while ((tokens = tok->encode(training_text(shard), true, true).size()) < 2000) shard.content += sentence;
  } else {
    while ((tokens = fallback_token_ids(training_text(shard), 100000).size()) < 2000) shard.content += sentence;
  }

  CuriositySources none;
  none.preprint_host = none.encyclopedia_host = "127.0.0.1:1";
  auto engine = load_evolution_state(dir, none);
  engine->store_shard(shard);

  fmt::print("shard: {} tokens ({}), {} bytes; adapter rank {} x hidden {}, {} passes; median of {} runs\n", tokens,
             have_tokenizer ? tokenizer.string() : "word hashes", shard.content.size(), kLoraRank, kLoraHidden,
             kLoraStepsPerTask, runs);
  (void)run_task(*engine);  // warm-up: page cache, pool threads
  const double task = median_ms(runs, [&] { (void)run_task(*engine); });
  std::vector<std::uint32_t> ids;
  const double tokenize = median_ms(runs, [&] { ids = tokenize_text(dir, training_text(shard), kTaskMaxIds); });
  auto [input, target] = training_windows(ids);
  const double step = median_ms(runs, [&] {
    (void)lora_training_step(*engine, input, target, kLoraRank, kLoraHidden, kLoraStepsPerTask, kLoraAlpha, 1);
  });
  auto features = lora_features(input, target, kLoraHidden).value();
  auto fresh = init_lora_matrices(kLoraHidden, kLoraRank).value();
  const double passes = median_ms(runs, [&] {
    for (std::uint64_t i = 0; i < kLoraStepsPerTask; ++i)
      (void)lora_loss_and_gradients(features.first, features.second, fresh.a, fresh.b, kLoraAlpha / kLoraRank);
  });
  fmt::print("training task (as the train route runs it): {:9.3f} ms\n", task);
  fmt::print("  tokenize_text (file read + load + encode): {:9.3f} ms\n", tokenize);
  fmt::print("  lora_training_step ({} rows, 16 passes, adapter read + write): {:9.3f} ms\n", input.size(), step);
  fmt::print("    16 x loss and gradients alone (no file, no update): {:9.3f} ms\n", passes);
  fs::remove_all(dir);
  return 0;
}
