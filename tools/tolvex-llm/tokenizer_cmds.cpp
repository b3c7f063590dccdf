// tokenize, detokenize and bench-tokenizer: poke at a tokenizer.json from the command line.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "llm/tokenizer.hpp"

namespace {

using tolvex::llm::Tokenizer;

// Holds the result of parse: the tokenizer path, every other option in order and the positional
// arguments. A valued option's value is stored as the next element of flags.
struct Args {
  std::string tokenizer;
  std::vector<std::string> flags;
  std::vector<std::string> rest;
  // Values of valued options sit in flags too, so has also compares against them.
  bool has(std::string_view f) const {
    for (const auto& x : flags)
      if (x == f) return true;
    return false;
  }
};

// Splits "--tokenizer FILE", bare "--flag"s and positional arguments; a lone "--" ends the options.
std::optional<Args> parse(const std::vector<std::string>& args, std::initializer_list<std::string_view> valued) {
  Args out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--", every argument is positional, even one starting with "--", so text such as "--x"
    // can be tokenized.
    if (options && a == "--") {
      options = false;
    } else if (options && a == "--tokenizer") {
      // A trailing --tokenizer with no value fails the whole parse.
      if (++i == args.size()) return std::nullopt;
      out.tokenizer = args[i];
    } else if (options && a.starts_with("--")) {
      bool takes_value = false;
      // Options not listed in valued take no value and are kept as bare flags, whatever their
      // name.
      for (auto v : valued) takes_value |= (a == v);
      out.flags.push_back(a);
      if (takes_value) {
        if (++i == args.size()) return std::nullopt;
        out.flags.push_back(args[i]);
      }
    } else {
      out.rest.push_back(a);
    }
  }
  // --tokenizer is required, and an empty value counts as missing.
  if (out.tokenizer.empty()) return std::nullopt;
  return out;
}

// The load error is printed here, so callers only return 1 on nullopt.
std::optional<Tokenizer> load(const std::string& path) {
  auto tok = Tokenizer::from_file(path);
  if (!tok) {
    fmt::print(stderr, "error: {}\n", tok.error().message);
    return std::nullopt;
  }
  return std::move(*tok);
}

tolvex::tool::Command tokenize_cmd(
    "tokenize", "--tokenizer FILE [--no-special] TEXT  (default: special markers parsed, BOS added)",
    [](const std::vector<std::string>& argv) {
      auto args = parse(argv, {});
      if (!args || args->rest.size() != 1) {
        fmt::print(stderr, "usage: tolvex-llm tokenize --tokenizer FILE [--no-special] TEXT\n");
        return 2;
      }
      auto tok = load(args->tokenizer);
      if (!tok) return 1;
      bool special = !args->has("--no-special");
      // One switch drives both encode flags, which the usage text describes as parsing special
      // markers and adding BOS.
      auto ids = tok->encode(args->rest[0], special, special);
      fmt::print("{}\n", fmt::join(ids, " "));
      return 0;
    });

tolvex::tool::Command detokenize_cmd(
    "detokenize", "--tokenizer FILE [--skip-special] ID...", [](const std::vector<std::string>& argv) {
      // detokenize accepts zero ids and then decodes an empty list.
      auto args = parse(argv, {});
      if (!args) {
        fmt::print(stderr, "usage: tolvex-llm detokenize --tokenizer FILE [--skip-special] ID...\n");
        return 2;
      }
      std::vector<std::uint32_t> ids;
      for (const auto& a : args->rest) {
        try {
          std::size_t used = 0;
          // stoul throws on text that does not start with a number and on overflow. used catches
          // trailing text such as "12x", and the 32-bit bound matters where unsigned long is 64
          // bits. Every id is checked before the tokenizer is loaded.
          unsigned long v = std::stoul(a, &used);
          if (used != a.size() || v > 0xFFFFFFFFul) throw std::out_of_range(a);
          ids.push_back(static_cast<std::uint32_t>(v));
        } catch (const std::exception&) {
          fmt::print(stderr, "error: not a token id: {}\n", a);
          return 2;
        }
      }
      auto tok = load(args->tokenizer);
      if (!tok) return 1;
      fmt::print("{}\n", tok->decode(ids, args->has("--skip-special")));
      return 0;
    });

tolvex::tool::Command bench_cmd(
    "bench-tokenizer", "--tokenizer FILE [--threads N] CORPUS", [](const std::vector<std::string>& argv) {
      auto args = parse(argv, {"--threads"});
      if (!args || args->rest.size() != 1) {
        fmt::print(stderr, "usage: tolvex-llm bench-tokenizer --tokenizer FILE [--threads N] CORPUS\n");
        return 2;
      }
      unsigned threads = 1;
      // Scans flags for --threads followed by its value. A later occurrence wins, values below 1
      // become 1, and stoi throws on text that is not a number.
      for (std::size_t i = 0; i + 1 < args->flags.size(); ++i)
        if (args->flags[i] == "--threads") threads = static_cast<unsigned>(std::max(1, std::stoi(args->flags[i + 1])));
      std::ifstream in(args->rest[0], std::ios::binary);
      if (!in) {
        fmt::print(stderr, "error: cannot read {}\n", args->rest[0]);
        return 1;
      }
      std::ostringstream buf;
      buf << in.rdbuf();
      const std::string corpus = buf.str();
      // Encoded line by line, as prompts and shard texts come in pieces of that order of size.
      std::vector<std::string_view> lines;
      // Each line keeps its trailing newline, a final line without one ends at the corpus end, and
      // an empty file gives no lines.
      for (std::size_t pos = 0; pos < corpus.size();) {
        std::size_t nl = corpus.find('\n', pos);
        std::size_t end = nl == std::string::npos ? corpus.size() : nl + 1;
        lines.push_back(std::string_view(corpus).substr(pos, end - pos));
        pos = end;
      }

      using Clock = std::chrono::steady_clock;
      // Timing starts after the corpus is read, so the printed figure covers only the tokenizer
      // load.
      auto t0 = Clock::now();
      auto tok = load(args->tokenizer);
      if (!tok) return 1;
      double load_s = std::chrono::duration<double>(Clock::now() - t0).count();
      fmt::print("corpus {:.2f} MB, {} lines; tokenizer loaded in {:.0f} ms, vocab {}\n", corpus.size() / 1e6,
                 lines.size(), load_s * 1e3, tok->vocab_size());

      auto run = [&](std::size_t first, std::size_t step) {
        std::size_t n = 0;
        // Encodes with the flags false and true and adds up the token counts. first and step
        // interleave the lines, so worker k takes lines k, k+threads, and so on.
        for (std::size_t i = first; i < lines.size(); i += step) n += tok->encode(lines[i], false, true).size();
        return n;
      };
      // The first pass fills the pre-token cache; of the warm passes the fastest is reported, as the others
      // mostly measure what else the machine was doing.
      double best = 0;
      std::size_t n = 0;
      // Pass 0 is printed alone as the cold figure, pass 1 sets best, and passes 2 to 5 keep the
      // minimum. n holds the count from the last pass.
      for (int pass = 0; pass < 6; ++pass) {
        auto t = Clock::now();
        n = run(0, 1);
        double s = std::chrono::duration<double>(Clock::now() - t).count();
        if (pass == 0) {
          fmt::print("cold cache: 1 thread, {} tokens, {:.3f} s, {:.2f} MB/s\n", n, s, corpus.size() / 1e6 / s);
        } else if (pass == 1 || s < best) {
          best = s;
        }
      }
      fmt::print("warm cache (best of 5): 1 thread, {:.3f} s, {:.2f} MB/s, {:.2f} M tokens/s\n", best,
                 corpus.size() / 1e6 / best, n / 1e6 / best);
      if (threads > 1) {
        std::vector<std::thread> pool;
        // Each worker writes only its own slot, so the workers share no counter.
        std::vector<std::size_t> counts(threads);
        auto t = Clock::now();
        // k is captured by value. Everything else is captured by reference, so all workers call
        // encode on the same tok at the same time.
        for (unsigned k = 0; k < threads; ++k) pool.emplace_back([&, k] { counts[k] = run(k, threads); });
        for (auto& th : pool) th.join();
        double s = std::chrono::duration<double>(Clock::now() - t).count();
        // The rate is taken over the whole corpus, so it compares directly with the single-thread
        // MB/s above.
        fmt::print("{} threads: {:.3f} s, {:.2f} MB/s total\n", threads, s, corpus.size() / 1e6 / s);
      }
      return 0;
    });

}  // namespace
