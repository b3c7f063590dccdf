#include "llm/ggml_types.hpp"

#include <array>

#include "llm/quant.hpp"

namespace tolvex::llm {
namespace {

struct Row {
  std::uint32_t id;
  std::string_view name;
  std::size_t block_size, type_size;
};

// Types a file may name that our kernels cannot read; the computable ones
// are the rows of the type traits table (quant.cpp).
constexpr std::array kOtherTypes = {
    Row{9, "q8_1", 32, 36},       Row{15, "q8_k", 256, 292},   Row{16, "iq2_xxs", 256, 66}, Row{17, "iq2_xs", 256, 74},
    Row{18, "iq3_xxs", 256, 98},  Row{19, "iq1_s", 256, 50},   Row{20, "iq4_nl", 32, 18},   Row{21, "iq3_s", 256, 110},
    Row{22, "iq2_s", 256, 82},    Row{23, "iq4_xs", 256, 136}, Row{24, "i8", 1, 1},         Row{25, "i16", 1, 2},
    Row{26, "i32", 1, 4},         Row{27, "i64", 1, 8},        Row{28, "f64", 1, 8},        Row{29, "iq1_m", 256, 56},
};

}  // namespace

std::optional<TypeInfo> type_info(std::uint32_t type) {
  if (const TypeTraits* t = type_traits(static_cast<GgmlType>(type)))
    return TypeInfo{t->name, t->block_size, t->type_size, true};
  for (const auto& r : kOtherTypes)
    if (r.id == type) return TypeInfo{r.name, r.block_size, r.type_size, false};
  return std::nullopt;
}

}  // namespace tolvex::llm
