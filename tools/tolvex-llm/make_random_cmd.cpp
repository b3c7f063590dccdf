/*
 * Implements make-random: builds a randomly initialised llama model from a named shape, weight
 * type and seed, then writes it to the single positional path. Defaults are shape tiny, type f16
 * and seed 1.
 */
#include <fmt/format.h>

#include <cstdio>

#include "args.hpp"
#include "command.hpp"
#include "llm/random_model.hpp"

namespace {

int run_make_random(const std::vector<std::string>& argv) {
  auto a = tolvex::tool::Args::parse(argv, {"shape", "type", "seed"});
  if (!a || a->positional.size() != 1) {
    std::fprintf(stderr,
                 "usage: tolvex-llm make-random OUT --shape tiny|1b --type f16|q8_0|q4_0|q4_k_m|... [--seed N]\n");
    return 2;
  }
  auto shape = tolvex::llm::random_shape(a->get("shape").value_or("tiny"));
  auto seed = a->number("seed", 1);
  if (!shape || !seed) {
    std::fprintf(stderr, "unknown shape (tiny or 1b)\n");
    return 2;
  }
  tolvex::llm::RandomModelOptions o;
  o.shape = *shape;
  o.type = a->get("type").value_or("f16");
  o.seed = *seed;
  auto w = tolvex::llm::random_llama(o);
  // A failure to build the model exits 2 like a usage error, while a failure to write exits 1. The
  // type string is not checked before this call.
  if (!w) {
    fmt::print(stderr, "{}\n", w.error().message());
    return 2;
  }
  if (auto r = w->write(a->positional[0]); !r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  return 0;
}

tolvex::tool::Command cmd("make-random", "OUT --shape tiny|1b --type f16|q8_0|q4_0|q4_k_m|... [--seed N]",
                          run_make_random);

}  // namespace
