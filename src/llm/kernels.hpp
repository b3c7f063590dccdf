// Internal: SIMD kernel tables of the quant and tensor code.
#pragma once

#include "llm/quant.hpp"

namespace tolvex::llm::kernels {

// nullptr when no kernel of that level exists for the type.
VecDotFn avx2_dot(GgmlType t);
MultiDotFn avx2_multi_dot(GgmlType t);
void quantize_q8k(const float* x, BlockQ8K* b, std::size_t nb);  // AVX2
VecDotFn avx512_dot(GgmlType t);
MultiDotFn avx512_multi_dot(GgmlType t);

}  // namespace tolvex::llm::kernels
