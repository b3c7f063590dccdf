/*
 * Implements the tolvex-llm bench sub-command. It parses options, optionally caps the instruction
 * set, loads a GGUF model with a context just large enough for the run, and then times prompt
 * processing and token-by-token generation over several repetitions. Token ids are synthetic,
 * derived from formulas modulo the vocabulary size, so no tokenizer is involved. It prints median
 * throughput, CPU milliseconds per token, and resident and peak memory read from /proc. The
 * file-scope Command object binds run_bench to the name "bench" with its usage text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unistd.h>

#include <cstdio>

#include "args.hpp"
#include "command.hpp"
#include "llm/model.hpp"
#include "llm/pool.hpp"
#include "llm/quant.hpp"

namespace {

// Resident set size in MiB, from /proc/self/statm.
double resident_mib() {
  // statm reports sizes in pages, and its second field is the resident page count.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, rss = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &rss);
  std::fclose(f);
  // For example, 25600 resident pages × 4096 bytes / 1048576 gives 100 MiB. An unreadable or
  // unparsable file gives 0.
  return n == 2 ? static_cast<double>(rss) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20) : 0;
}

// Peak resident set size so far in MiB (VmHWM of /proc/self/status).
double peak_resident_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  // If no VmHWM line is found, kib stays 0 and the result is 0.
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
  std::fclose(f);
  return static_cast<double>(kib) / 1024;
}

// CPU seconds of the whole process. With one thread, work per token that a
// shared machine's other load does not stretch (pool workers spinning
// between jobs count too, so with more threads it overstates the work).
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns 2 on a usage error, 1 when loading or a checked forward pass fails, and 0 after printing
// the report.
int run_bench(const std::vector<std::string>& argv) {
  auto a = tolvex::tool::Args::parse(argv, {"model", "threads", "prompt", "gen", "reps", "isa"});
  // Each number() call is skipped when parsing failed. A malformed value gives nullopt, which
  // leads to the usage message below.
  auto threads = a ? a->number("threads", static_cast<std::uint64_t>(tolvex::llm::compute_threads())) : std::nullopt;
  auto prompt = a ? a->number("prompt", 64) : std::nullopt;
  auto gen = a ? a->number("gen", 32) : std::nullopt;
  auto reps = a ? a->number("reps", 3) : std::nullopt;
  // A zero prompt, thread or repetition count is rejected. A zero generation count is allowed and
  // reports a generation rate of 0.
  if (!a || !a->get("model") || !threads || !prompt || !gen || !reps || *prompt == 0 || *threads == 0 || *reps == 0) {
    std::fprintf(stderr,
                 "usage: tolvex-llm bench --model FILE --threads N --prompt 64 --gen 32 [--reps 3] [--isa "
                 "scalar|avx2|avx512]\n");
    return 2;
  }
  if (auto isa = a->get("isa")) {
    // "avx512" passes through without any call, leaving the detected instruction set in force.
    if (*isa == "scalar")
      tolvex::llm::set_isa_limit(tolvex::llm::Isa::Scalar);
    else if (*isa == "avx2")
      tolvex::llm::set_isa_limit(tolvex::llm::Isa::Avx2);
    else if (*isa != "avx512") {
      std::fprintf(stderr, "--isa takes scalar, avx2 or avx512\n");
      return 2;
    }
  }
  tolvex::llm::set_compute_threads(static_cast<int>(*threads));
  auto t0 = std::chrono::steady_clock::now();
  auto file = tolvex::llm::GgufFile::open(*a->get("model"));
  if (!file) {
    fmt::print(stderr, "{}\n", file.error().message());
    return 1;
  }
  const std::uint64_t file_bytes = file->file_size();
  // With the defaults, the context is 64 + 32 + 1 = 97 positions, while the last generated token
  // sits at position 64 + 32 − 1 = 95.
  auto model = tolvex::llm::Model::load(std::move(*file), {.context_length = *prompt + *gen + 1});
  if (!model) {
    fmt::print(stderr, "{}\n", model.error().message());
    return 1;
  }
  // Taken right after loading and before any forward pass, so the printed peak reflects loading
  // alone.
  const double load_peak = peak_resident_mib();
  const auto vocab = static_cast<std::uint32_t>(model->info().vocab_size);
  fmt::print("model loaded in {:.2f} s; kernels: {}; threads: {}\n", seconds_since(t0),
             tolvex::llm::isa_name(tolvex::llm::detected_isa()), *threads);
  std::vector<std::uint32_t> ids(*prompt);
  // Keeps every id below the vocabulary size: i = 0 gives 13, and i = 1 gives 7932 when the
  // vocabulary is larger than that.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 13) % vocab);
  // Warm-up pass: pages the weights in.
  if (auto r = model->forward(ids, 0); !r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  std::vector<double> pps, tgs, pp_cpu, tg_cpu;
  for (std::uint64_t rep = 0; rep < *reps; ++rep) {
    // Clearing the cache lets each repetition process the prompt from position 0 again.
    model->clear_cache();
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu_seconds();
    auto r = model->forward(ids, 0);
    const double pp = static_cast<double>(*prompt) / seconds_since(t1);
    // CPU milliseconds per prompt token; with several threads this includes pool workers spinning
    // between jobs.
    pp_cpu.push_back((cpu_seconds() - c1) * 1000 / static_cast<double>(*prompt));
    std::uint32_t tok = 1;
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = cpu_seconds();
    for (std::uint64_t i = 0; i < *gen; ++i) {
      const std::uint32_t one[] = {tok};
      // Each generated token takes the next position after the prompt, from prompt to prompt + gen
      // − 1.
      auto l = model->forward(one, *prompt + i);
      if (!l) {
        fmt::print(stderr, "{}\n", l.error().message());
        return 1;
      }
      // Next id is (tok × 31 + 7) mod vocab, so starting from 1 it goes to 38 and then to 1185
      // when the vocabulary is large enough.
      tok = static_cast<std::uint32_t>((tok * 31 + 7) % vocab);
    }
    // The guard avoids dividing by the elapsed time of an empty loop when gen is 0.
    const double tg = *gen ? static_cast<double>(*gen) / seconds_since(t2) : 0.0;
    if (*gen) tg_cpu.push_back((cpu_seconds() - c2) * 1000 / static_cast<double>(*gen));
    fmt::print("run {}: prompt {:.1f} tokens/s, generation {:.1f} tokens/s\n", rep + 1, pp, tg);
    pps.push_back(pp);
    tgs.push_back(tg);
  }
  // Medians: the machine may be shared and single runs are noisy.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With an even count the two middle values are averaged: {1, 3, 5, 9} gives 4.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  fmt::print("prompt processing: {:.1f} tokens/s ({} tokens, median of {})\n", median(pps), *prompt, pps.size());
  fmt::print("generation: {:.1f} tokens/s ({} tokens, median of {})\n", median(tgs), *gen, tgs.size());
  fmt::print("cpu ms per token: prompt {:.2f}, generation {:.2f} (medians)\n", median(pp_cpu),
             tg_cpu.empty() ? 0.0 : median(tg_cpu));
  fmt::print("resident: {:.0f} MiB (file {:.0f} MiB); peak while loading: {:.0f} MiB\n", resident_mib(),
             static_cast<double>(file_bytes) / (1 << 20), load_peak);
  return 0;
}

tolvex::tool::Command cmd("bench",
                          "--model FILE --threads N --prompt 64 --gen 32 [--reps 3] [--isa scalar|avx2|avx512]",
                          run_bench);

}  // namespace
