/*
 * Packs activation vectors into int8 bytes plus one float scale for transfer between nodes, and
 * unpacks them again. build_activation_payload quantizes a slice and fills in the record, and
 * payload_activations reverses it. The two records are made readable and writable as JSON under
 * the listed keys.
 */
#include "common/activation.hpp"

#include <algorithm>
#include <cmath>

#include "common/json_codec.hpp"

namespace tolvex::common {
using json::field;

// Each field() pairs a JSON key with a member; the key strings are the wire names and must match
// on both ends.
TOLVEX_JSON_RECORD_IMPL(ActivationTensorPayload, "ActivationTensorPayload",
                        field("session_id", &ActivationTensorPayload::session_id),
                        field("sequence_step", &ActivationTensorPayload::sequence_step),
                        field("layer_start", &ActivationTensorPayload::layer_start),
                        field("layer_end", &ActivationTensorPayload::layer_end),
                        field("total_layers", &ActivationTensorPayload::total_layers),
                        field("dimension", &ActivationTensorPayload::dimension),
                        field("scale_factor", &ActivationTensorPayload::scale_factor),
                        field("quantized_bytes", &ActivationTensorPayload::quantized_bytes),
                        field("timestamp_ms", &ActivationTensorPayload::timestamp_ms))

TOLVEX_JSON_RECORD_IMPL(SpeculativeDraftBatch, "SpeculativeDraftBatch",
                        field("session_id", &SpeculativeDraftBatch::session_id),
                        field("draft_node_id", &SpeculativeDraftBatch::draft_node_id),
                        field("prefix_tokens", &SpeculativeDraftBatch::prefix_tokens),
                        field("draft_tokens", &SpeculativeDraftBatch::draft_tokens),
                        field("draft_probabilities", &SpeculativeDraftBatch::draft_probabilities),
                        field("timestamp_ms", &SpeculativeDraftBatch::timestamp_ms))

std::pair<std::vector<std::uint8_t>, float> quantize_int8(std::span<const float> values) {
  // Nothing to scale; the scale of 1.0 keeps a later dequantize harmless.
  if (values.empty()) return {{}, 1.0f};
  float m = 0.0f;
  for (float v : values)
    if (std::fabs(v) > m) m = std::fabs(v);  // NaN compares false and never raises m
  // The largest magnitude maps to 127. For {0.5, -1.0, 0.25}, m is 1.0, scale is 1/127 and inv is
  // 127, giving 63.5→64, -127 and 31.75→32. A maximum at or below 1e-8 keeps scale 1.0, so every
  // value rounds to 0.
  float scale = m > 1e-8f ? m / 127.0f : 1.0f;
  float inv = 1.0f / scale;
  std::vector<std::uint8_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    float x = values[i] * inv;
    std::int32_t q = 0;
    // A NaN element stays 0. std::round rounds halves away from zero, and the clamp keeps the cast
    // inside int8.
    if (!std::isnan(x)) q = static_cast<std::int32_t>(std::clamp(std::round(x), -128.0f, 127.0f));
    // Going through int8_t stores two's complement, so -127 becomes byte 129.
    out[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
  }
  return {std::move(out), scale};
}

std::vector<float> dequantize_int8(std::span<const std::uint8_t> bytes, float scale) {
  std::vector<float> out(bytes.size());
  // The byte is read back as signed first, so 129 gives -127 * scale and not 129 * scale.
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<float>(static_cast<std::int8_t>(bytes[i])) * scale;
  return out;
}

std::vector<float> payload_activations(const ActivationTensorPayload& p) {
  return dequantize_int8(p.quantized_bytes, p.scale_factor);
}

ActivationTensorPayload build_activation_payload(std::string session_id, std::uint64_t step, std::uint64_t layer_start,
                                                 std::uint64_t layer_end, std::uint64_t total_layers,
                                                 std::span<const float> activations) {
  // The bytes and the scale come from one call, so they always belong together.
  auto [bytes, scale] = quantize_int8(activations);
  ActivationTensorPayload p;
  p.session_id = std::move(session_id);
  p.sequence_step = step;
  p.layer_start = layer_start;
  p.layer_end = layer_end;
  p.total_layers = total_layers;
  // The dimension is the float count, which equals the byte count.
  p.dimension = activations.size();
  p.scale_factor = scale;
  p.quantized_bytes = std::move(bytes);
  // Stamped at build time in UTC milliseconds.
  p.timestamp_ms = static_cast<std::uint64_t>(unix_millis(utc_now()));
  return p;
}

}  // namespace tolvex::common
