// Hardware attestation: a short self-timed chain of dense matrix products on
// matrices filled from a clock-derived nonce. The result binds the node id,
// the nonce, the size, the trace of the result and the time taken into a
// SHA-256 proof and grades the measured GFLOP/s into one of three tiers.
//
// hardware_attestation is synchronous and CPU-bound (up to ~8.6 GFLOP at the
// largest size): call it from the compute pool, never from an I/O thread. It
// touches no shared state; the products use the inference layer's pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "engine/engine_error.hpp"

namespace tolvex::engine {

inline constexpr std::uint64_t kAttestMinDim = 128;
inline constexpr std::uint64_t kAttestMaxDim = 1024;
inline constexpr int kAttestIterations = 4;

// The measured values the result object is built from.
struct AttestationMeasure {
  std::uint64_t nonce = 0;
  std::uint64_t n = 0;
  float trace = 0;
  double elapsed_secs = 0;
};

// The tier label for a GFLOP/s figure (already rounded to two decimals).
std::string_view attestation_tier(double gflops);

// Nonce from a time in nanoseconds since the epoch, given as whole seconds and
// the sub-second part: 0 becomes 1, an overflow gives 1,000,007.
std::uint64_t attestation_nonce(std::int64_t seconds, std::int64_t subsec_nanos);

// The result object (keys in ascending order) for one measurement.
json::Value attestation_result(const AttestationMeasure& m, std::string_view node_id, std::string_view cpu_name,
                               std::string_view gpu_name);

// Runs the benchmark at matrix_dim clamped to [128, 1024]. A failing tensor
// step ends it with that step's message.
std::expected<json::Value, EngineError> hardware_attestation(std::uint64_t matrix_dim, std::string_view node_id,
                                                             std::string_view cpu_name, std::string_view gpu_name);

}  // namespace tolvex::engine
