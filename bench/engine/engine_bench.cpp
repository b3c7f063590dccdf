// tolvex-engine-bench: the engine as a node runs it, through run_local_inference.
//
//   chat: a chat prompt of --prompt-tokens tokens (template included) and about
//         --gen generated tokens on the given model file, --threads threads:
//         time to first token (from the call to the first sampled token: scan,
//         lock, template, tokenizing, prompt pass) and decode tokens/s, median of
//         --reps runs; then the bare model on the same loaded weights in the same
//         process (one prompt pass, --gen single-token passes, no sampling), and
//         the ratios. Peak resident size against model file + key/value cache.
//   image: raster + PNG encoding for the default (640 x 640) and the widest
//         (768 x 432) picture, and the whole image path with its file write.
#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/compute_threads.hpp"
#include "engine/chat_prompt.hpp"
#include "engine/engine_state.hpp"
#include "engine/generation.hpp"
#include "engine/image_path.hpp"
#include "engine/local_inference.hpp"
#include "engine/scene_raster.hpp"
#include "llm/model.hpp"
#include "llm/pool.hpp"
#include "llm/tokenizer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvex::engine::InferenceSettings;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// VmHWM (peak resident set) in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The model as the generation loop drives it, with the time of every call.
struct Timeline {
  std::mutex m;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;
};

class TimedModel final : public tolvex::engine::TokenModel {
 public:
  TimedModel(tolvex::llm::Model& m, Timeline& t) : inner_(m), timeline_(t) {}
  std::size_t context_length() const override { return inner_.context_length(); }
  void clear_cache() override { inner_.clear_cache(); }
  std::expected<std::vector<float>, tolvex::engine::EngineError> forward(std::span<const std::uint32_t> tokens,
                                                                         std::size_t pos) override {
    const auto start = Clock::now();
    auto r = inner_.forward(tokens, pos);
    std::lock_guard lock(timeline_.m);
    timeline_.calls.emplace_back(start, Clock::now());
    return r;
  }

 private:
  tolvex::engine::LlamaTokenModel inner_;
  Timeline& timeline_;
};

std::string option(const std::map<std::string, std::string>& o, const std::string& k, const std::string& fallback) {
  auto it = o.find(k);
  return it == o.end() ? fallback : it->second;
}

// A user prompt (no keyword of the output budget, not an image or arithmetic
// request) of at least 17 words, so that the answer takes the --gen budget, made
// longer until the offline chat prompt is `want` tokens (the template with the
// system prompt alone is about 228 tokens of the Llama 3 tokenizer).
std::string prompt_of_length(const tolvex::llm::Tokenizer& tok, std::size_t want) {
  const char* words[] = {"river", "stone", "cloud", "green", "table", "music", "light", "paper", "garden", "window",
                         "bridge", "forest", "silver", "orange", "winter", "summer", "mountain", "valley"};
  auto length = [&](const std::string& t) {
    return tolvex::engine::encode_chat_prompt(tok, tolvex::engine::build_chat_prompt({}, t, false, std::nullopt))
        ->size();
  };
  std::string text = words[0];
  std::size_t i = 1;
  for (; i < 17; ++i) text += std::string(" ") + words[i % 18];
  for (; length(text) < want; ++i) text += std::string(" ") + words[i % 18];
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[std::string(argv[i]).substr(2)] = argv[i + 1];
  if (!opt.contains("model") || !opt.contains("tokenizer")) {
    std::fprintf(stderr,
                 "usage: tolvex-engine-bench --model FILE.gguf --tokenizer tokenizer.json [--threads 4] [--reps 3] "
                 "[--prompt-tokens 225] [--gen 128] [--image-reps 5]\n");
    return 2;
  }
  const int threads = std::stoi(option(opt, "threads", "4"));
  const int reps = std::stoi(option(opt, "reps", "3"));
  const int image_reps = std::stoi(option(opt, "image-reps", "5"));
  const std::size_t prompt_tokens = std::stoul(option(opt, "prompt-tokens", "225"));
  const std::uint64_t gen = std::stoul(option(opt, "gen", "128"));

  // A models directory holding the file under the model's name, and the tokenizer.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tolvex-engine-bench-{}", ::getpid());
  fs::create_directories(dir / "models");
  fs::create_symlink(fs::absolute(opt["model"]), dir / "models" / "Llama-3.2-1B-Tolvex.gguf");
  fs::copy_file(opt["tokenizer"], dir / "models" / "tokenizer.json");
  tolvex::common::set_compute_threads(static_cast<std::size_t>(threads));
  tolvex::llm::set_compute_threads(threads);

  Timeline timeline;
  tolvex::llm::Model* loaded = nullptr;
  auto options = tolvex::engine::EngineOptions::defaults();
  options.wrap_model = [&](tolvex::llm::Model& m) {
    loaded = &m;
    return std::make_unique<TimedModel>(m, timeline);
  };
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto engine = tolvex::engine::engine_state_init(dir / "models", io.get_executor(), options);
  auto ask = [&](const std::string& prompt, const InferenceSettings& s) {
    return boost::asio::co_spawn(io, tolvex::engine::run_local_inference(*engine, prompt, s), boost::asio::use_future)
        .get();
  };

  // The prompt and its ids, with a tokenizer of our own that goes before the
  // engine loads its copy (so the peak resident size is the engine's).
  std::string prompt;
  std::vector<std::uint32_t> ids;
  {
    auto tok = tolvex::llm::Tokenizer::from_file(opt["tokenizer"]);
    if (!tok) {
      fmt::print(stderr, "tokenizer: {}\n", tok.error().message);
      return 1;
    }
    prompt = prompt_of_length(*tok, prompt_tokens);
    ids = *tolvex::engine::encode_chat_prompt(*tok,
                                              tolvex::engine::build_chat_prompt({}, prompt, false, std::nullopt));
  }
  ::malloc_trim(0);  // hand the freed tokenizer's pages back
  InferenceSettings chat = tolvex::engine::default_request_settings();
  chat.web_search = false;
  chat.max_tokens = gen;

  fmt::print("engine bench: {} threads, model {} ({:.0f} MiB)\n", threads, opt["model"],
             static_cast<double>(fs::file_size(opt["model"])) / (1 << 20));
  const auto t_load = Clock::now();
  auto warm = ask(prompt, chat);  // loads the model, pages the weights in
  if (!warm) {
    fmt::print(stderr, "error: {}\n", warm.error().message());
    return 1;
  }
  fmt::print("first request (model load included): {:.2f} s\n", seconds(t_load, Clock::now()));

  std::vector<double> ttft, decode, before_prompt, between_passes;
  std::uint64_t generated = 0;
  for (int r = 0; r < reps; ++r) {
    timeline.calls.clear();
    const auto t0 = Clock::now();
    auto a = ask(prompt, chat);
    if (!a) {
      fmt::print(stderr, "error: {}\n", a.error().message());
      return 1;
    }
    const auto& c = timeline.calls;
    if (c.size() < 2) continue;
    ttft.push_back(seconds(t0, c[1].first));  // the first token was sampled when the second pass starts
    decode.push_back(static_cast<double>(c.size() - 1) / seconds(c[1].first, c.back().second));
    generated = a->tokens;
    before_prompt.push_back(seconds(t0, c[0].first));
    double gaps = 0;
    for (std::size_t i = 1; i + 1 < c.size(); ++i) gaps += seconds(c[i].second, c[i + 1].first);
    between_passes.push_back(gaps / static_cast<double>(c.size() - 2));
    fmt::print("run {}: time to first token {:.3f} s, decode {:.2f} tokens/s ({} generated, {} model passes)\n",
               r + 1, ttft.back(), decode.back(), a->tokens, c.size());
  }

  // The bare model: same weights, same process, no entry, no sampling.
  std::vector<double> bare_ttft, bare_decode;
  for (int r = 0; r < reps && loaded; ++r) {
    loaded->clear_cache();
    const auto t0 = Clock::now();
    auto l = loaded->forward(ids, 0);
    const auto t1 = Clock::now();
    std::uint32_t t = 13;
    for (std::uint64_t i = 0; i < gen; ++i) {
      auto s = loaded->forward(std::span(&t, 1), ids.size() + i);
      t = static_cast<std::uint32_t>((t * 31 + 7) % 128000);
    }
    const auto t2 = Clock::now();
    loaded->clear_cache();
    bare_ttft.push_back(seconds(t0, t1));
    bare_decode.push_back(static_cast<double>(gen) / seconds(t1, t2));
  }
  const auto& info = loaded->info();
  const double kv_mib = static_cast<double>((ids.size() + gen + 24) * info.n_layer * 2 * info.n_head_kv *
                                            info.head_dim * 2) / (1 << 20);
  fmt::print("\nchat prompt {} tokens, ~{} generated, medians of {} runs:\n", ids.size(), generated, reps);
  fmt::print("  through run_local_inference: time to first token {:.3f} s, decode {:.2f} tokens/s\n", median(ttft),
             median(decode));
  fmt::print("  bare model, same weights:    prompt pass {:.3f} s ({:.1f} tokens/s), decode {:.2f} tokens/s\n",
             median(bare_ttft), static_cast<double>(ids.size()) / median(bare_ttft), median(bare_decode));
  fmt::print("  engine's own share: {:.2f} ms before the prompt pass (scan, lock, template, tokenizing), "
             "{:.2f} ms between passes (delta, penalty, sampling, stop test)\n",
             median(before_prompt) * 1000, median(between_passes) * 1000);
  fmt::print("  ratio engine/bare: time to first token {:.3f}, decode {:.3f}\n", median(ttft) / median(bare_ttft),
             median(decode) / median(bare_decode));
  fmt::print("  peak resident {:.0f} MiB; model file {:.0f} MiB + key/value cache {:.1f} MiB + 100 MiB = {:.0f} MiB\n",
             peak_rss_mib(), static_cast<double>(fs::file_size(opt["model"])) / (1 << 20), kv_mib,
             static_cast<double>(fs::file_size(opt["model"])) / (1 << 20) + kv_mib + 100);

  // Images.
  fmt::print("\nimages, medians of {} runs:\n", image_reps);
  for (const char* aspect : {"1:1", "16:9"}) {
    const auto size = tolvex::engine::picture_size(aspect);
    std::vector<double> raster, path;
    std::size_t bytes = 0;
    for (int r = 0; r < image_reps; ++r) {
      const auto t0 = Clock::now();
      auto v = tolvex::engine::render_neural_raster(*engine, "neon city at sunset", "photorealistic");
      auto png = tolvex::engine::render_scene_png("neon city at sunset", "photorealistic", size.width, size.height, *v);
      raster.push_back(seconds(t0, Clock::now()));
      bytes = png.size();
      InferenceSettings s = tolvex::engine::default_request_settings();
      s.aspect_ratio = aspect;
      const auto t1 = Clock::now();
      auto a = ask("draw a neon city at sunset", s);
      path.push_back(seconds(t1, Clock::now()));
    }
    fmt::print("  {}x{}: raster + PNG encode {:.1f} ms ({} bytes); whole image path with file write {:.1f} ms\n",
               size.width, size.height, median(raster) * 1000, bytes, median(path) * 1000);
  }

  work.reset();
  io.stop();
  io_thread.join();
  fs::remove_all(dir);
  return 0;
}
