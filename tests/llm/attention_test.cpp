#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "llm/attention.hpp"

namespace tolvex::llm {
namespace {

struct Shape {
  std::size_t n_head, n_head_kv, head_dim, pos, n_tok;
};

// Causal attention in double precision, straight from the definition.
std::vector<double> exact(const AttentionArgs& a) {
  const std::size_t hd = a.head_dim, group = a.n_head / a.n_head_kv;
  std::vector<double> out(a.n_tok * a.n_head * hd, 0.0);
  for (std::size_t t = 0; t < a.n_tok; ++t)
    for (std::size_t h = 0; h < a.n_head; ++h) {
      const std::size_t n_keys = a.pos + t + 1, kvh = h / group;
      std::vector<double> s(n_keys);
      double mx = -INFINITY, sum = 0;
      for (std::size_t j = 0; j < n_keys; ++j) {
        for (std::size_t d = 0; d < hd; ++d)
          s[j] +=
              double(a.q[(t * a.n_head + h) * hd + d]) * f16_to_f32(a.k[j * a.pos_stride + kvh * a.head_stride + d]);
        s[j] *= a.scale;
        mx = std::max(mx, s[j]);
      }
      for (auto& x : s) sum += (x = std::exp(x - mx));
      for (std::size_t j = 0; j < n_keys; ++j)
        for (std::size_t d = 0; d < hd; ++d)
          out[(t * a.n_head + h) * hd + d] += s[j] / sum * f16_to_f32(a.v[j * a.pos_stride + kvh * a.head_stride + d]);
    }
  return out;
}

void run_all(AttentionFn fn, const AttentionArgs& a) {
  for (std::size_t kvh = 0; kvh < a.n_head_kv; ++kvh)
    for (std::size_t t0 = 0; t0 < a.n_tok; t0 += kAttentionTokenTile)
      fn(a, t0, std::min(a.n_tok, t0 + kAttentionTokenTile), kvh);
}

// Every level against the double-precision definition, on shapes whose keys
// end inside, at and past tile edges, with grouped and ungrouped heads (in
// groups of 1 to 4, so every number of queries sharing a key row occurs) and
// large score ranges, with the cache laid out by position and by head; and
// each token alone against its place in the batch.
TEST(Attention, EveryLevelMatchesTheDefinitionAndOneTokenEqualsTheBatch) {
  const Shape shapes[] = {{4, 2, 64, 0, 7}, {8, 2, 64, 25, 40}, {4, 4, 128, 31, 1}, {2, 1, 16, 64, 33},
                          {6, 3, 32, 0, 1}, {4, 1, 8, 100, 17}, {2, 2, 24, 5, 20},  {6, 2, 48, 40, 5}};
  std::mt19937 rng(3);
  for (const Shape& sh : shapes) {
    const std::size_t kv_dim = sh.n_head_kv * sh.head_dim, n_keys = sh.pos + sh.n_tok;
    std::normal_distribution<float> nd(0.0f, 2.0f);
    std::vector<float> q(sh.n_tok * sh.n_head * sh.head_dim);
    for (auto& x : q) x = nd(rng);
    std::vector<std::uint16_t> k(n_keys * kv_dim), v(n_keys * kv_dim);
    for (auto& x : k) x = f32_to_f16(nd(rng));
    for (auto& x : v) x = f32_to_f16(nd(rng));
    std::vector<float> out(q.size());
    for (bool by_head : {false, true}) {
      AttentionArgs a{q.data(),
                      out.data(),
                      k.data(),
                      v.data(),
                      sh.n_tok,
                      sh.pos,
                      sh.n_head,
                      sh.n_head_kv,
                      sh.head_dim,
                      1.0f / std::sqrt(static_cast<float>(sh.head_dim)),
                      by_head ? sh.head_dim : kv_dim,
                      by_head ? n_keys * sh.head_dim : sh.head_dim};
      const auto want = exact(a);
      for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
        AttentionFn fn = attention_fn(isa, sh.head_dim);
        if (!fn) continue;  // this CPU lacks that level
        const std::string what = std::string(isa_name(isa)) + " head_dim " + std::to_string(sh.head_dim) + " pos " +
                                 std::to_string(sh.pos) + " tokens " + std::to_string(sh.n_tok) +
                                 (by_head ? " by head" : " by position");
        std::fill(out.begin(), out.end(), NAN);
        run_all(fn, a);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-4) << what << " at " << i;
        const std::vector<float> batch = out;
        for (std::size_t t = 0; t < sh.n_tok; ++t) {
          const std::size_t row = sh.n_head * sh.head_dim;
          AttentionArgs one = a;
          one.q = q.data() + t * row;
          one.out = out.data() + t * row;
          one.pos = sh.pos + t;
          one.n_tok = 1;
          run_all(fn, one);
        }
        EXPECT_EQ(out, batch) << what;
      }
    }
  }
}

// Cache rows convert exactly as f32_to_f16 does at every level: halfway
// cases round to even, values past 65504 go to infinity, tiny ones to
// subnormals or zero; row lengths leave a scalar tail.
TEST(Attention, CacheRowsRoundLikeTheScalarConversion) {
  std::vector<float> x = {0.0f,    -0.0f,    1.0f,     -2.5f,         65504.0f,       65519.0f,      65520.0f,
                          1e9f,    -1e9f,    INFINITY, -INFINITY,     6.1e-5f,        6.0e-8f,       2.9e-8f,
                          3.0e-8f, -1.2e-7f, 1e-30f,   1.0009765625f, 1.00048828125f, 1.00146484375f};
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 100.0f);
  for (int i = 0; i < 45; ++i) x.push_back(nd(rng));
  std::vector<std::uint16_t> want(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) want[i] = f32_to_f16(x[i]);
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    set_isa_limit(isa);
    std::vector<std::uint16_t> got(x.size());
    f32_to_f16_row(x.data(), got.data(), x.size());
    EXPECT_EQ(got, want) << isa_name(isa);
  }
  set_isa_limit(Isa::Avx512);
}

}  // namespace
}  // namespace tolvex::llm
