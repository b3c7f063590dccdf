// The records that carry activations and draft tokens between nodes in
// layer-split inference, and the int8 quantisation of the activations.
// Field order is declaration order, which is also the key order of their
// directly written text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tolvex::common {

struct ActivationTensorPayload {
  std::string session_id;
  std::uint64_t sequence_step = 0;
  std::uint64_t layer_start = 0;
  std::uint64_t layer_end = 0;
  std::uint64_t total_layers = 0;
  std::uint64_t dimension = 0;
  float scale_factor = 0;
  std::vector<std::uint8_t> quantized_bytes;  // int8 values in two's complement
  std::uint64_t timestamp_ms = 0;
  bool operator==(const ActivationTensorPayload&) const = default;
};
TOLVEX_JSON_RECORD(ActivationTensorPayload);

struct SpeculativeDraftBatch {
  std::string session_id;
  std::string draft_node_id;
  std::vector<std::uint32_t> prefix_tokens;
  std::vector<std::uint32_t> draft_tokens;
  std::vector<float> draft_probabilities;
  std::uint64_t timestamp_ms = 0;
  bool operator==(const SpeculativeDraftBatch&) const = default;
};
TOLVEX_JSON_RECORD(SpeculativeDraftBatch);

// Bytes hold int8 values in two's complement; value i = q[i] * scale. The
// largest magnitude maps to +-127; an empty or all-tiny slice keeps scale 1.0.
std::pair<std::vector<std::uint8_t>, float> quantize_int8(std::span<const float> values);
std::vector<float> dequantize_int8(std::span<const std::uint8_t> bytes, float scale);

std::vector<float> payload_activations(const ActivationTensorPayload& payload);
ActivationTensorPayload build_activation_payload(std::string session_id, std::uint64_t step, std::uint64_t layer_start,
                                                 std::uint64_t layer_end, std::uint64_t total_layers,
                                                 std::span<const float> activations);

}  // namespace tolvex::common
