// Internal: the SIMD kernels that the type traits table (quant.cpp) hands
// out. Each one carries its own target attribute and is only handed out
// after a run-time CPU check.
#pragma once

#include "llm/quant.hpp"

namespace tolvex::llm::kernels {

// AVX2 + FMA + F16C.
namespace avx2 {
float dot_f32(const void* w, const void* a, std::size_t n);
float dot_f16(const void* w, const void* a, std::size_t n);
float dot_bf16(const void* w, const void* a, std::size_t n);
float dot_q4_0(const void* w, const void* a, std::size_t n);
float dot_q4_1(const void* w, const void* a, std::size_t n);
float dot_q5_0(const void* w, const void* a, std::size_t n);
float dot_q5_1(const void* w, const void* a, std::size_t n);
float dot_q8_0(const void* w, const void* a, std::size_t n);
float dot_q4_k(const void* w, const void* a, std::size_t n);
float dot_q5_k(const void* w, const void* a, std::size_t n);
float dot_q6_k(const void* w, const void* a, std::size_t n);
using MultiFn = void(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
MultiFn multi_f32, multi_f16, multi_bf16, multi_q8_0, multi_q4_0, multi_q4_1, multi_q5_0, multi_q5_1;
void multi_q4_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_q5_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_q6_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void quantize_q8k(const float* x, BlockQ8K* b, std::size_t nb);
}  // namespace avx2

// AVX-512 F, BW and VL.
namespace avx512 {
float dot_f32(const void* w, const void* a, std::size_t n);
float dot_f16(const void* w, const void* a, std::size_t n);
float dot_bf16(const void* w, const void* a, std::size_t n);
void multi_f32(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_f16(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_bf16(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
float dot_q8_0(const void* w, const void* a, std::size_t n);
float dot_q4_0(const void* w, const void* a, std::size_t n);
float dot_q4_1(const void* w, const void* a, std::size_t n);
float dot_q5_0(const void* w, const void* a, std::size_t n);
float dot_q5_1(const void* w, const void* a, std::size_t n);
void multi_q8_0(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_q4_0(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_q4_1(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_q5_0(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_q5_1(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
float dot_q4_k(const void* w, const void* a, std::size_t n);
float dot_q6_k(const void* w, const void* a, std::size_t n);
void multi_q4_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
void multi_q6_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
// Row panels (see PanelKernel): BF16 on its plain rows; F16 packed, against
// activations in lanes; the 32-wide formats packed, with AVX-512 VNNI.
using PanelFn = void(const void* w, std::size_t row_bytes, const void* const* acts, std::size_t n_act, std::size_t n,
                     float* out, std::size_t out_stride);
PanelFn panel_f16, panel_bf16, panel_q8_0, panel_q4_0, panel_q4_1, panel_q5_0, panel_q5_1;
// BF16 weights on CPUs with AVX-512 BF16 (vdpbf16ps): the dot product, the
// multi-row kernel and the panel, which agree with each other bit for bit.
float dot_bf16_dp(const void* w, const void* a, std::size_t n);
void multi_bf16_dp(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out);
PanelFn panel_bf16_dp;
}  // namespace avx512

}  // namespace tolvex::llm::kernels
