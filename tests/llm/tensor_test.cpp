#include "llm/tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "llm/pool.hpp"
#include "llm/quant.hpp"

namespace tolvex::llm {
namespace {

Tensor make(std::vector<float> v, std::vector<std::size_t> shape) {
  return *Tensor::from_vector(std::move(v), std::move(shape));
}

Tensor random_tensor(std::size_t r, std::size_t c, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(r * c);
  for (auto& x : v) x = d(rng);
  return make(std::move(v), {r, c});
}

TEST(Tensor, SmallProductsWithTransposes) {
  const Tensor a = make({1, 2, 3, 4}, {2, 2}), b = make({5, 6, 7, 8}, {2, 2});
  struct Case {
    bool ta, tb;
    std::vector<float> expect;
  };
  const Case cases[] = {{false, false, {19, 22, 43, 50}},
                        {true, false, {26, 30, 38, 44}},
                        {false, true, {17, 23, 39, 53}},
                        {true, true, {23, 31, 34, 46}}};
  for (const auto& c : cases) {
    auto r = matmul(a, b, c.ta, c.tb);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_vector(), c.expect) << c.ta << c.tb;
    EXPECT_EQ(matmul_reference(a, b, c.ta, c.tb)->to_vector(), c.expect);
  }
  // 2x3 times 3x1
  auto r = matmul(make({1, 2, 3, 4, 5, 6}, {2, 3}), make({1, 0, -1}, {3, 1}));
  EXPECT_EQ(r->shape(), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(r->to_vector(), (std::vector<float>{-2, -2}));
}

TEST(Tensor, PooledSimdProductAgreesWithTheReference) {
  struct Case {
    std::size_t m, k, n;
  };
  // Edge tiles and panels, several K slices (600 steps), one row tile spread
  // over column blocks (3 x 400), more row tiles than one block holds
  // (800 rows), row blocks of shrinking size down to single tiles cut into
  // panel groups, over two K slices and an edge panel (400 x 260 x 520), and
  // no steps at all (a zero product).
  const Case cases[] = {{1, 1, 1},     {7, 5, 3},     {13, 17, 19},    {64, 64, 64},
                        {100, 33, 130}, {6, 200, 16}, {65, 8, 64},     {20, 600, 35},
                        {3, 300, 400},  {800, 40, 70}, {400, 260, 520}, {4, 0, 5}};
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    set_isa_limit(isa);
    if (detected_isa() != isa) continue;  // this CPU lacks that level
    for (const auto& c : cases)
      for (int flags = 0; flags < 4; ++flags) {
        const bool ta = flags & 1, tb = flags & 2;
        const Tensor a = ta ? random_tensor(c.k, c.m, 1) : random_tensor(c.m, c.k, 1);
        const Tensor b = tb ? random_tensor(c.n, c.k, 2) : random_tensor(c.k, c.n, 2);
        auto fast = matmul(a, b, ta, tb), ref = matmul_reference(a, b, ta, tb);
        ASSERT_TRUE(fast && ref);
        ASSERT_EQ(fast->shape(), (std::vector<std::size_t>{c.m, c.n}));
        for (std::size_t i = 0; i < fast->numel(); ++i)
          ASSERT_NEAR(fast->data()[i], ref->data()[i], 1e-5 * c.k)
              << isa_name(isa) << " " << c.m << "x" << c.k << "x" << c.n << " " << flags;
      }
  }
  set_isa_limit(Isa::Avx512);
}

// Each output value sums its K slices in the same order however the rows
// and panels are split over threads, so a product's bits do not depend on
// the thread count (shrinking blocks and split single tiles at 4 and 8).
TEST(Tensor, ProductBitsDoNotDependOnTheThreadCount) {
  const Tensor a = random_tensor(400, 600, 5), b = random_tensor(600, 520, 6);
  const int saved = compute_threads();
  set_compute_threads(1);
  const std::vector<float> one = matmul(a, b)->to_vector();
  for (int threads : {2, 4, 8}) {
    set_compute_threads(threads);
    EXPECT_TRUE(matmul(a, b)->to_vector() == one) << threads;
  }
  set_compute_threads(saved);
}

// Callers on different threads share the pool; each product keeps its own
// packed operands, so products of different shapes running side by side
// (and one issued from inside a pool task) still agree with the reference.
TEST(Tensor, ConcurrentProductsKeepTheirOwnPackedOperands) {
  struct Case {
    std::size_t m, k, n;
  };
  const Case cases[] = {{130, 300, 70}, {70, 520, 130}, {97, 64, 300}};
  auto check = [](const Case& c, int rounds) {
    const Tensor a = random_tensor(c.m, c.k, 3), b = random_tensor(c.k, c.n, 4);
    const Tensor ref = *matmul_reference(a, b);
    for (int r = 0; r < rounds; ++r) {
      const Tensor got = *matmul(a, b);
      for (std::size_t i = 0; i < got.numel(); ++i)
        if (std::abs(got.data()[i] - ref.data()[i]) > 1e-5f * static_cast<float>(c.k)) return false;
    }
    return true;
  };
  std::vector<std::thread> threads;
  bool ok[3] = {};
  for (int t = 0; t < 2; ++t) threads.emplace_back([&, t] { ok[t] = check(cases[t], 10); });
  parallel_for(2, 1, [&](std::size_t begin, std::size_t) {
    if (begin == 0) ok[2] = check(cases[2], 3);  // runs inside a pool task
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2]) << ok[0] << ok[1] << ok[2];
}

TEST(Tensor, ErrorsNameTheShapes) {
  const Tensor a = make({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_TRUE(matmul(a, a, false, true));
  using K = LlmError::Kind;
  struct Case {
    LlmError got;
    K kind;
    const char* message;
  };
  const Case cases[] = {
      {matmul(a, a).error(), K::Shape, "matmul shape mismatch: [2, 3] x [2, 3]"},
      {matmul(make({1}, {1}), a).error(), K::Shape, "matmul needs 2-D tensors, got [1] and [2, 3]"},
      {Tensor::from_vector({1, 2, 3}, {2, 2}).error(), K::Shape, "cannot shape 3 values as [2, 2]"},
      {add(a, make({1, 2}, {2})).error(), K::Shape, "add: shape mismatch [2, 3] vs [2]"},
      {mean(Tensor::zeros({0, 3})).error(), K::Empty, "mean of an empty tensor"},
      {a.to_scalar().error(), K::Shape, "expected a one-element tensor, got [2, 3]"},
      {transpose(make({1}, {1})).error(), K::Shape, "transpose needs a 2-D tensor, got [1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.kind, c.kind) << c.message;
    EXPECT_EQ(c.got.message(), c.message);
  }
}

TEST(Tensor, ElementWiseOpsAndReductions) {
  const Tensor a = make({1, -2, 3, 0.5f}, {2, 2}), b = make({2, 2, 2, 2}, {2, 2});
  EXPECT_EQ(add(a, b)->to_vector(), (std::vector<float>{3, 0, 5, 2.5f}));
  EXPECT_EQ(sub(a, b)->to_vector(), (std::vector<float>{-1, -4, 1, -1.5f}));
  EXPECT_EQ(mul(a, b)->to_vector(), (std::vector<float>{2, -4, 6, 1}));
  EXPECT_EQ(scale(a, 0.5f).to_vector(), (std::vector<float>{0.5f, -1, 1.5f, 0.25f}));
  EXPECT_EQ(tanh(a).to_vector()[1], std::tanh(-2.0f));
  EXPECT_EQ(*mean(a), 0.625f);
  EXPECT_EQ(*make({7}, {}).to_scalar(), 7.0f);
  EXPECT_EQ(transpose(make({1, 2, 3, 4, 5, 6}, {2, 3}))->to_vector(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(a.reshape({4})->shape(), (std::vector<std::size_t>{4}));
}

}  // namespace
}  // namespace tolvex::llm
