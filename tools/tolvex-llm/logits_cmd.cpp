/*
 * Implements the logits sub-command: parses a comma-separated list of token ids, loads a GGUF
 * model and runs one forward pass over those ids. It then either writes the raw logits to a file
 * or prints the N highest logits with their token ids. Every failure stops the command, with exit
 * 2 for usage errors and exit 1 for load, forward or write errors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "args.hpp"
#include "command.hpp"
#include "llm/model.hpp"

namespace {

// Only decimal digits between commas are accepted. For example, "1,22" gives {1,22}, while an
// empty string, "1,,2", a trailing comma or a part longer than ten digits give nullopt. The
// ten-digit cap keeps stoull in range, and the next check rejects values such as 4294967296.
std::optional<std::vector<std::uint32_t>> parse_ids(const std::string& s) {
  std::vector<std::uint32_t> ids;
  std::size_t i = 0;
  // The loop test is <= so the part after the last comma is still read. Tracing "1,2": the first
  // part ends at 1 and i becomes 2, then j becomes 3 and i becomes 4, which ends the loop.
  while (i <= s.size()) {
    std::size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    const std::string part = s.substr(i, j - i);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 10)
      return std::nullopt;
    const unsigned long long v = std::stoull(part);
    if (v > UINT32_MAX) return std::nullopt;
    ids.push_back(static_cast<std::uint32_t>(v));
    i = j + 1;
  }
  return ids;
}

int run_logits(const std::vector<std::string>& argv) {
  auto a = tolvex::tool::Args::parse(argv, {"model", "tokens", "top", "dump"});
  if (!a || !a->get("model") || !a->get("tokens") || !a->positional.empty()) {
    std::fprintf(stderr,
                 "usage: tolvex-llm logits --model FILE --tokens 128000,9906,1917 [--top 20] [--dump OUT.f32]\n");
    return 2;
  }
  auto ids = parse_ids(*a->get("tokens"));
  auto top = a->number("top", 20);
  if (!ids || !top) {
    std::fprintf(stderr, "--tokens needs comma-separated token ids\n");
    return 2;
  }
  auto file = tolvex::llm::GgufFile::open(*a->get("model"));
  if (!file) {
    fmt::print(stderr, "{}\n", file.error().message());
    return 1;
  }
  // The context is as long as the prompt, with a floor of 16.
  auto model = tolvex::llm::Model::load(std::move(*file), {.context_length = std::max<std::size_t>(ids->size(), 16)});
  if (!model) {
    fmt::print(stderr, "{}\n", model.error().message());
    return 1;
  }
  auto logits = model->forward(*ids, 0);
  if (!logits) {
    fmt::print(stderr, "{}\n", logits.error().message());
    return 1;
  }
  if (auto dump = a->get("dump")) {
    std::FILE* f = std::fopen(dump->c_str(), "wb");
    // Each logit is written as 4 bytes. A failed open, a short write or a failed close all give
    // the same error.
    if (!f || std::fwrite(logits->data(), 4, logits->size(), f) != logits->size() || std::fclose(f) != 0) {
      fmt::print(stderr, "cannot write {}\n", *dump);
      return 1;
    }
    // With --dump, the top-N listing is skipped.
    return 0;
  }
  // Indices are sorted rather than values, so each printed line keeps its token id. partial_sort
  // puts only the first k in order, highest logit first.
  std::vector<std::uint32_t> order(logits->size());
  std::iota(order.begin(), order.end(), 0u);
  // The clamp means a --top larger than the vocabulary prints every logit.
  const std::size_t k = std::min<std::size_t>(*top, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](std::uint32_t x, std::uint32_t y) { return (*logits)[x] > (*logits)[y]; });
  for (std::size_t i = 0; i < k; ++i) fmt::print("{:>8} {:.6f}\n", order[i], (*logits)[order[i]]);
  return 0;
}

tolvex::tool::Command cmd("logits", "--model FILE --tokens ID,ID,... [--top N] [--dump OUT.f32]", run_logits);

}  // namespace
