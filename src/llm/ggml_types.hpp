// Tensor element types of the GGUF format (their numeric ids are part of the
// file format) and their block geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvex::llm {

enum class GgmlType : std::uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  IQ2_XXS = 16,
  IQ2_XS = 17,
  IQ3_XXS = 18,
  IQ1_S = 19,
  IQ4_NL = 20,
  IQ3_S = 21,
  IQ2_S = 22,
  IQ4_XS = 23,
  I8 = 24,
  I16 = 25,
  I32 = 26,
  I64 = 27,
  F64 = 28,
  IQ1_M = 29,
  BF16 = 30,
};

struct TypeInfo {
  std::string_view name;
  std::size_t block_size;  // elements per block
  std::size_t type_size;   // bytes per block
  bool computable;         // our kernels can read it (dequantize and dot)
  // Bytes of n elements (n a multiple of block_size).
  std::size_t row_bytes(std::size_t n) const { return n / block_size * type_size; }
};

// Geometry of a type id that a file may name; nothing for ids we do not know.
std::optional<TypeInfo> type_info(std::uint32_t type);
inline std::optional<TypeInfo> type_info(GgmlType t) { return type_info(static_cast<std::uint32_t>(t)); }
// Name of a computable type given in lower case ("q4_k"), or nothing.
std::optional<GgmlType> type_from_name(std::string_view name);

}  // namespace tolvex::llm
