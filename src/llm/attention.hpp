// Internal: causal self-attention of a batch of rotated queries over the
// layer's key/value cache, which holds keys and values as f16 bits.
//
// Token t of a batch starting at cache position pos attends to the keys at
// positions 0 .. pos+t. Every kernel does the same arithmetic for a token
// whatever batch it arrives in (the key tiles start at fixed positions), so
// a prompt pass and one-token steps give identical results at each level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "llm/quant.hpp"

namespace tolvex::llm {

struct AttentionArgs {
  const float* q;                   // [n_tok][n_head][head_dim]
  float* out;                       // same shape as q
  const std::uint16_t *k, *v;       // head_dim values per (position, key/value head)
  std::size_t n_tok, pos, n_head, n_head_kv, head_dim;
  float scale;
  // Halves from one position to the next and from one key/value head to the
  // next, in k and v alike.
  std::size_t pos_stride, head_stride;
};

// Tokens [t0, t1) of the batch for the query heads that share key/value head
// kvh. Calls on different (token range, kvh) pairs may run at once.
using AttentionFn = void (*)(const AttentionArgs& a, std::size_t t0, std::size_t t1, std::size_t kvh);

// Tokens per call that the tiled kernels share each key tile between.
inline constexpr std::size_t kAttentionTokenTile = 16;

// The plain scalar reference at Isa::Scalar; at the SIMD levels a kernel
// that streams keys and values in tiles with an online softmax. nullptr when
// this CPU lacks the level; the scalar reference when head_dim does not fit
// the level's vectors.
AttentionFn attention_fn(Isa isa, std::size_t head_dim);

// y[i] = f32_to_f16(x[i]) for a row going into the key/value cache, several
// elements per instruction where the CPU converts in hardware (the same
// nearest-even rounding; a NaN may keep more of its payload).
void f32_to_f16_row(const float* x, std::uint16_t* y, std::size_t n);

}  // namespace tolvex::llm
