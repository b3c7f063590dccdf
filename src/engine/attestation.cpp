/*
 * Measures how fast this node multiplies matrices and turns the measurement into a signed-looking
 * result object. hardware_attestation builds two matrices from a clock-derived nonce, times a
 * chain of products through the tensor layer, and hands the measured values to attestation_result.
 * attestation_result hashes the node id, nonce, size, trace and time into the proof and grades the
 * GFLOP/s with attestation_tier. Each tensor error becomes an EngineError and ends the run early.
 */
#include "engine/attestation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "llm/tensor.hpp"

namespace tolvex::engine {

namespace {

// Half away from zero, to two decimals.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Each n×n product costs 2n³ operations, and the chain does kAttestIterations of them. The time is
// floored at 0.1 ms so the division never runs on zero. Example: n=128 in 0.01 s gives
// 2·2,097,152·4 / 0.01 / 1e9 ≈ 1.68, which falls in Tier-3.
double gflops_of(std::uint64_t n, double secs) {
  const double nf = static_cast<double>(n);
  return round2(nf * nf * nf * 2.0 * kAttestIterations / std::max(secs, 0.0001) / 1e9);
}

}  // namespace

// The bounds are inclusive: exactly 15.0 is Tier-1 and exactly 4.0 is Tier-2.
std::string_view attestation_tier(double gflops) {
  if (gflops >= 15.0) return "Tier-1 High-Throughput Compute Node";
  if (gflops >= 4.0) return "Tier-2 Verified Neural Compute Node";
  return "Tier-3 Edge Inference Compute Node";
}

std::uint64_t attestation_nonce(std::int64_t seconds, std::int64_t subsec_nanos) {
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  // The GCC/Clang overflow builtins catch a seconds value too large to scale, or a sum that would
  // wrap, before the cast.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, subsec_nanos, &total)) {
    return 1'000'007;
  }
  if (total == 0) return 1;
  return static_cast<std::uint64_t>(total);
}

json::Value attestation_result(const AttestationMeasure& m, std::string_view node_id, std::string_view cpu_name,
                               std::string_view gpu_name) {
  // Floored at 0.1 ms so the payload and summary never show a zero time.
  const double elapsed_ms = std::max(1000.0 * m.elapsed_secs, 0.1);
  const double gflops = gflops_of(m.n, m.elapsed_secs);
  const std::string payload =
      fmt::format("ATTEST_V1:{}:{}:{}:{:.6f}:{:.2f}", node_id, m.nonce, m.n, m.trace, elapsed_ms);
  // Only the first 32 hex characters go into the proof field, and only the first 16 into the
  // summary.
  const std::string digest = common::sha256_hex(payload);
  const std::string_view tier = attestation_tier(gflops);

  // The keys are assigned in ascending order.
  json::Value out = json::Value::object();
  out["attestation_proof"] = "sha256:" + digest.substr(0, 32);
  out["cpu_name"] = cpu_name;
  out["elapsed_ms"] = round2(elapsed_ms);
  out["gflops"] = gflops;
  out["gpu_name"] = gpu_name;
  out["iterations"] = kAttestIterations;
  out["matrix_dimension"] = fmt::format("{}x{}", m.n, m.n);
  out["node_id"] = node_id;
  out["nonce"] = m.nonce;
  out["success"] = true;
  out["summary"] = fmt::format(
      "PASSED \u2014 {}x{} Nonce GEMM ({}x iterations) completed in {:.1f}ms ({:.2f} GFLOPS) \u00b7 {} \u00b7 Proof "
      "sha256:{}",
      m.n, m.n, kAttestIterations, elapsed_ms, gflops, tier, digest.substr(0, 16));
  out["tensor_trace"] = m.trace;
  out["tier"] = tier;
  return out;
}

std::expected<json::Value, EngineError> hardware_attestation(std::uint64_t matrix_dim, std::string_view node_id,
                                                             std::string_view cpu_name, std::string_view gpu_name) {
  AttestationMeasure m;
  m.n = std::clamp(matrix_dim, kAttestMinDim, kAttestMaxDim);
  const auto since_epoch = common::utc_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  m.nonce = attestation_nonce(secs.count(), (since_epoch - secs).count());

  // The phase is nonce mod 10,000 scaled into [0, 0.9999]. Each run therefore starts its sin/cos
  // fill at a different angle, and the trace changes with the nonce.
  const float phase = static_cast<float>(m.nonce % 10'000) * 0.0001f;
  const std::size_t count = static_cast<std::size_t>(m.n * m.n);
  std::vector<float> a(count), b(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float angle = static_cast<float>(i) * 0.0013f + phase;
    a[i] = std::sin(angle);
    b[i] = std::cos(angle);
  }
  const std::vector<std::size_t> shape{m.n, m.n};
  auto ta = llm::Tensor::from_vector(std::move(a), shape);
  if (!ta) return std::unexpected(EngineError::from_llm(std::move(ta.error())));
  auto tb = llm::Tensor::from_vector(std::move(b), shape);
  if (!tb) return std::unexpected(EngineError::from_llm(std::move(tb.error())));

  // The clock starts after filling and wrapping the matrices, so only the products and tanh steps
  // are timed.
  const auto start = std::chrono::steady_clock::now();
  auto x = llm::matmul(*ta, *tb);
  if (!x) return std::unexpected(EngineError::from_llm(std::move(x.error())));
  for (int i = 1; i < kAttestIterations; ++i) {
    auto p = llm::matmul(*x, *tb);
    if (!p) return std::unexpected(EngineError::from_llm(std::move(p.error())));
    // tanh keeps every entry in (-1, 1) between products, so repeated multiplication cannot grow
    // without bound.
    x = llm::tanh(std::move(*p));
  }
  auto trace = llm::mean(*x);
  if (!trace) return std::unexpected(EngineError::from_llm(std::move(trace.error())));
  m.trace = *trace;
  m.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return attestation_result(m, node_id, cpu_name, gpu_name);
}

}  // namespace tolvex::engine
