/*
 * Sampler::sample picks the first highest finite logit and returns it when greedy. Otherwise it
 * builds softmax weights relative to that maximum, trims them to a nucleus, and walks the
 * cumulative mass to the id that a single mt19937_64 draw selects. apply_repeat_penalty rescales
 * logits of recent ids and is meant to run before sampling.
 */
#include "llm/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace tolvex::llm {

Sampler::Sampler(std::uint64_t seed, std::optional<double> temperature, std::optional<double> top_p)
    : rng_(seed), temperature_(temperature), top_p_(top_p) {}

std::expected<std::uint32_t, LlmError> Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) return llm_error(LlmError::Kind::Empty, "cannot sample from empty logits");
  std::size_t best = logits.size();
  for (std::size_t i = 0; i < logits.size(); ++i)
    if (std::isfinite(logits[i]) && (best == logits.size() || logits[i] > logits[best])) best = i;
  if (best == logits.size()) return llm_error(LlmError::Kind::Empty, "logits hold no finite value");
  // The negated comparison also treats a NaN temperature as greedy.
  if (!temperature_ || !(*temperature_ > 0)) return static_cast<std::uint32_t>(best);

  const double inv_t = 1.0 / *temperature_;
  const double mx = logits[best];
  std::vector<double> p(logits.size());
  double total = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // Subtracting the maximum keeps every weight in [0, 1]; logits [2, 1, -inf] at temperature 1
    // give weights 1, 0.368 and 0, total 1.368.
    p[i] = std::isfinite(logits[i]) ? std::exp((logits[i] - mx) * inv_t) : 0.0;
    total += p[i];
  }
  const double top_p = top_p_.value_or(1.0);
  const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;  // uniform in [0, 1)

  auto by_prob = [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b] || (p[a] == p[b] && a < b); };
  std::vector<std::uint32_t> ids;
  double kept = 0;
  // A top_p of 1 or more, or NaN, keeps every id in index order without sorting.
  if (!(top_p < 1.0)) {
    ids.resize(p.size());
    std::iota(ids.begin(), ids.end(), 0u);
    kept = total;
  } else {
    // Sort only as many of the most probable ids as the nucleus needs.
    std::vector<std::uint32_t> all(p.size());
    std::iota(all.begin(), all.end(), 0u);
    const double need = top_p * total;
    std::size_t k = std::min<std::size_t>(64, all.size());
    // The sorted prefix grows eightfold until it reaches the needed mass or covers every id. With
    // top_p 0.9 on the example above, need is 1.231: id 0 gives 1 and id 1 brings 1.368, so both
    // are kept.
    for (;;) {
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), by_prob);
      double cum = 0;
      std::size_t n = 0;
      while (n < k && cum < need) cum += p[all[n++]];
      if (cum >= need || k == all.size()) {
        ids.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        kept = cum;
        break;
      }
      k = std::min(all.size(), k * 8);
    }
  }
  double target = u * kept, cum = 0;
  for (std::uint32_t id : ids) {
    cum += p[id];
    // Zero-weight ids are skipped, so a non-finite logit is never returned here.
    if (target < cum && p[id] > 0) return id;
  }
  // If rounding leaves target at or above the final sum, the last kept id with positive weight is
  // chosen.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it)
    if (p[*it] > 0) return *it;
  return static_cast<std::uint32_t>(best);
}

void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const std::uint32_t> context,
                          std::size_t last_n) {
  if (!(penalty > 1.0f)) return;
  if (last_n < context.size()) context = context.subspan(context.size() - last_n);
  // seen makes each id penalized once, however often it repeats in the window.
  std::vector<bool> seen(logits.size(), false);
  for (std::uint32_t id : context) {
    if (id >= logits.size() || seen[id]) continue;
    seen[id] = true;
    float& l = logits[id];
    l = l >= 0 ? l / penalty : l * penalty;
  }
}

}  // namespace tolvex::llm
