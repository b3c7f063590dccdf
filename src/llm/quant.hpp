// Quantized block formats of GGUF weights: dequantization, reference
// quantizers, and dot products of a quantized weight row with an activation
// row that was itself quantized to 8-bit blocks.
//
// Each weight type pairs with one activation format (act_format): the 32-wide
// formats with Q8A blocks, the 256-wide K formats with Q8K blocks, BF16 with
// bf16 activations (rounded to nearest even: the product of two bf16 values
// is exact in f32, which lets CPUs with bf16 dot products take them two at a
// time), the other float and the Q2_K/Q3_K formats with plain f32 (F16's panel kernel with a
// batch's f32 rows laid out in lanes, F32Lanes). Dot products come in a scalar
// reference version and SIMD versions (AVX2+FMA, AVX-512) that are chosen at
// run time; they agree with the reference up to float summation order.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "llm/ggml_types.hpp"

namespace tolvex::llm {

float f16_to_f32(std::uint16_t h);
std::uint16_t f32_to_f16(float f);  // round to nearest even
float bf16_to_f32(std::uint16_t h);
std::uint16_t f32_to_bf16(float f);  // round to nearest even

// Block layouts, byte for byte as stored in GGUF files (f16 fields as raw bits); kElems elements per block.
struct BlockQ4_0 {
  static constexpr std::size_t kElems = 32;
  std::uint16_t d;
  std::uint8_t qs[16];  // element j in the low nibble of qs[j], element j+16 in the high nibble
};
struct BlockQ4_1 {
  static constexpr std::size_t kElems = 32;
  std::uint16_t d, m;
  std::uint8_t qs[16];
};
struct BlockQ5_0 {
  static constexpr std::size_t kElems = 32;
  std::uint16_t d;
  std::uint8_t qh[4];  // fifth bit of element j is bit j of this little-endian u32
  std::uint8_t qs[16];
};
struct BlockQ5_1 {
  static constexpr std::size_t kElems = 32;
  std::uint16_t d, m;
  std::uint8_t qh[4];
  std::uint8_t qs[16];
};
struct BlockQ8_0 {
  static constexpr std::size_t kElems = 32;
  std::uint16_t d;
  std::int8_t qs[32];
};
struct BlockQ2_K {
  static constexpr std::size_t kElems = 256;
  std::uint8_t scales[16];  // low nibble scale, high nibble min, per 16 elements
  std::uint8_t qs[64];
  std::uint16_t d, dmin;
};
struct BlockQ3_K {
  static constexpr std::size_t kElems = 256;
  std::uint8_t hmask[32];
  std::uint8_t qs[64];
  std::uint8_t scales[12];  // 16 six-bit scales, offset by 32
  std::uint16_t d;
};
struct BlockQ4_K {
  static constexpr std::size_t kElems = 256;
  std::uint16_t d, dmin;
  std::uint8_t scales[12];  // 8 six-bit scales and 8 six-bit mins, packed
  std::uint8_t qs[128];
};
struct BlockQ5_K {
  static constexpr std::size_t kElems = 256;
  std::uint16_t d, dmin;
  std::uint8_t scales[12];
  std::uint8_t qh[32];
  std::uint8_t qs[128];
};
struct BlockQ6_K {
  static constexpr std::size_t kElems = 256;
  std::uint8_t ql[128];
  std::uint8_t qh[64];
  std::int8_t scales[16];
  std::uint16_t d;
};

// Activation blocks (in memory only).
struct BlockQ8A {
  static constexpr std::size_t kElems = 32;
  float d;
  float s;  // d * sum(qs)
  std::int8_t qs[32];
};
struct BlockQ8K {
  static constexpr std::size_t kElems = 256;
  float d;
  std::int8_t qs[256];
  std::int16_t bsums[16];  // sums of qs per 16 elements
};

static_assert(sizeof(BlockQ4_0) == 18 && sizeof(BlockQ4_1) == 20 && sizeof(BlockQ5_0) == 22 &&
              sizeof(BlockQ5_1) == 24 && sizeof(BlockQ8_0) == 34 && sizeof(BlockQ2_K) == 84 &&
              sizeof(BlockQ3_K) == 110 && sizeof(BlockQ4_K) == 144 && sizeof(BlockQ5_K) == 176 &&
              sizeof(BlockQ6_K) == 210);

// Six-bit scale and min j (0..7) of a Q4_K/Q5_K block.
void unpack_k4_scale_min(const std::uint8_t scales[12], int j, std::uint8_t& sc, std::uint8_t& m);

// Bytes of a row of n elements (n a multiple of the block size).
std::size_t row_bytes(GgmlType t, std::size_t n);

// Computable types only (type_info(t)->computable).
void dequantize_row(GgmlType t, const void* src, float* dst, std::size_t n);
// Types with a quantizer: F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K.
bool has_quantizer(GgmlType t);
void quantize_row(GgmlType t, const float* src, void* dst, std::size_t n);

// F32Lanes is no row format but a batch's f32 rows laid out by
// lay_out_lanes, read by the F16 panel kernel alone.
enum class ActFormat { F32, Q8A, Q8K, BF16, F32Lanes };
// A computable type only.
ActFormat act_format(GgmlType weight_type);
std::size_t act_row_bytes(ActFormat f, std::size_t n);
void quantize_act_row(ActFormat f, const float* x, void* dst, std::size_t n);

// A batch of f32 rows of n elements in blocks of kLanes tokens: token t is
// lane t % kLanes of block t / kLanes, and element i of a block's tokens lies
// side by side (kLanes floats from one element to the next). A token's
// activations are addressed by the pointer to its lane at element 0. A batch
// of fewer than kMinLanes tokens stays in plain rows.
inline constexpr std::size_t kLanes = 16, kMinLanes = 3;
// Floats that n_tok tokens take (whole blocks).
std::size_t lanes_floats(std::size_t n_tok, std::size_t n);
// Lays out the rows of tokens [t0, t1) of a batch of n_tok (row t at
// x + t * n; t0 a multiple of kLanes) at dst, which holds the whole batch;
// lanes past the batch's last token are set to zero.
void lay_out_lanes(const float* x, std::size_t n, std::size_t n_tok, std::size_t t0, std::size_t t1, float* dst);
inline const float* lane_of(const float* lanes, std::size_t n_tok, std::size_t t, std::size_t n) {
  return n_tok < kMinLanes ? lanes + t * n : lanes + t / kLanes * kLanes * n + t % kLanes;
}

enum class Isa { Scalar = 0, Avx2 = 1, Avx512 = 2 };
// The best level this CPU runs, capped by set_isa_limit.
Isa detected_isa();
// Caps the level of kernels chosen from now on (models loaded later); for
// tests and benchmarks of the slower paths.
void set_isa_limit(Isa max);
const char* isa_name(Isa isa);

using VecDotFn = float (*)(const void* w, const void* act, std::size_t n);
// The kernel for weight type t at the given level, or nullptr when this CPU
// cannot run that level. Levels without a special kernel for t hand out the
// next lower one.
VecDotFn vec_dot_fn(GgmlType t, Isa isa);
// The best kernel for this CPU.
VecDotFn vec_dot_fn(GgmlType t);

// One weight row against n_act (1..kMaxMultiDot) activation rows: out[j] is the dot
// product with acts[j], equal bit for bit to vec_dot_fn(t) on that row.
// Decodes each weight block once for all of them (prompt processing).
using MultiDotFn = void (*)(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
inline constexpr std::size_t kMaxMultiDot = 8;
// nullptr when there is no such kernel for t at that level or this CPU lacks
// the level (callers then loop over vec_dot_fn).
MultiDotFn multi_dot_fn(GgmlType t, Isa isa);
MultiDotFn multi_dot_fn(GgmlType t);

// Row panels: kPanelRows consecutive rows of a weight multiplied together
// against a batch of activation rows, so each activation load feeds several
// rows and each weight load several tokens (prompt processing and decoding
// alike). Some formats keep their plain layout (the rows at `w`,
// row_bytes apart); the others first have each panel rewritten in place by
// pack_panel, same size, into a layout of their own. Each (row, token) result
// is the same bit for bit at every token count, and agrees with the scalar
// dot product up to float summation order.
inline constexpr std::size_t kPanelRows = 16;
// out[j * out_stride + r] = row r . acts[j] for every j < n_act (n_act >= 1).
// Kernels that read F32Lanes take one or two tokens as plain f32 rows, and
// from kMinLanes tokens on acts[j] as the lane of token j (lane_of), acts[0]
// at lane 0 of its block.
using PanelFn = void (*)(const void* w, std::size_t row_bytes, const void* const* acts, std::size_t n_act,
                         std::size_t n, float* out, std::size_t out_stride);
struct PanelKernel {
  PanelFn fn = nullptr;  // nullptr: no panel kernel for the type at that level
  bool packed = false;   // the panel must be laid out by pack_panel first
  ActFormat act = ActFormat::F32;  // what acts point to
};
PanelKernel panel_kernel(GgmlType t, Isa isa);
PanelKernel panel_kernel(GgmlType t);
// Rewrites kPanelRows contiguous rows of n elements of type t in place into
// the packed panel layout (a type whose panel kernel is packed).
void pack_panel(GgmlType t, void* rows, std::size_t n);
// Row r (< kPanelRows) of a packed panel in its plain layout, into dst
// (row_bytes(t, n) bytes).
void unpack_panel_row(GgmlType t, const void* panel, std::size_t r, std::size_t n, void* dst);

// Everything the code knows about one computable type, one row per type: a
// new block format is a new row. Kernel slots hold nullptr where a level has
// no kernel of its own; the scalar slot of dot is always set.
struct TypeTraits {
  GgmlType type;
  std::string_view name;   // lower case, as in type_from_name
  std::size_t block_size;  // elements per block
  std::size_t type_size;   // bytes per block
  ActFormat act;
  void (*dequantize)(const void* src, float* dst, std::size_t n);
  void (*quantize)(const float* src, void* dst, std::size_t n);  // nullptr: no quantizer
  VecDotFn dot[3];                                               // by Isa level
  MultiDotFn multi[3];  // paired with dot of the same level
  // Row panels at the AVX-512 level (nullptr: none). Types with pack keep their panels in a layout of their
  // own (pack_panel): F16's kernel reads activations in lanes, the 32-wide formats' use VNNI dot products;
  // the others read the plain rows.
  PanelFn panel;
  void (*pack)(void* rows, std::size_t n);
  void (*unpack_row)(const void* panel, std::size_t r, std::size_t n, void* dst);
};
// The row of a computable type, or nullptr.
const TypeTraits* type_traits(GgmlType t);

}  // namespace tolvex::llm
