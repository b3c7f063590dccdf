// Random-weight llama models in GGUF form, for tests and benchmarks. The
// weights come from a seeded generator and go through our own quantizers, so
// a (shape, type, seed) triple always gives the same file. The files carry a
// complete byte-level BPE vocabulary (tokenizer.ggml.model "gpt2", tokens,
// token types and merges) so that any GGUF reader takes them as models.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/gguf.hpp"
#include "llm/llm_error.hpp"

namespace tolvex::llm {

struct RandomShape {
  std::uint64_t vocab = 0, n_embd = 0, n_layer = 0, n_head = 0, n_head_kv = 0, n_ff = 0, context_length = 0;
};

// "tiny": 512 tokens, width 256, 2 layers, 4 heads (2 key/value), ff 512,
// context 256. "1b": 128256 tokens, width 2048, 16 layers, 32 heads (8), ff
// 8192, context 131072.
std::optional<RandomShape> random_shape(std::string_view name);

struct RandomModelOptions {
  RandomShape shape;
  // A computable type name ("f16", "q8_0", "q4_k", ...) for every matrix, or a
  // mix: "q4_k_m" / "q5_k_m" keep the embedding, attn_v and ffn_down in q6_k.
  // Norms are always f32.
  std::string type = "f32";
  std::uint64_t seed = 1;
  // Write output.weight as a copy of token_embd.weight instead of tying them.
  bool explicit_output = false;
  // Write rope_freqs.weight with these factors (n_embd / n_head / 2 values).
  std::optional<std::vector<float>> rope_freqs;
};

// Errors: Unsupported for a type without a quantizer; Shape for head counts,
// widths or rope factors that do not fit together.
std::expected<GgufWriter, LlmError> random_llama(const RandomModelOptions& options);

}  // namespace tolvex::llm
