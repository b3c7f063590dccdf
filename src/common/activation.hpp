// int8 quantisation of activations passed between nodes in layer-split inference.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace tolvex::common {

// Bytes hold int8 values in two's complement; value i = q[i] * scale. The
// largest magnitude maps to +-127; an empty or all-tiny slice keeps scale 1.0.
std::pair<std::vector<std::uint8_t>, float> quantize_int8(std::span<const float> values);
std::vector<float> dequantize_int8(std::span<const std::uint8_t> bytes, float scale);

std::vector<float> payload_activations(const ActivationTensorPayload& payload);
ActivationTensorPayload build_activation_payload(std::string session_id, std::uint64_t step, std::uint64_t layer_start,
                                                 std::uint64_t layer_end, std::uint64_t total_layers,
                                                 std::span<const float> activations);

}  // namespace tolvex::common
