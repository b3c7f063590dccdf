// Shortest round-trip texts of floating-point numbers, in the three forms the
// system writes:
//   json     1.0, 0.5, 1e16, 1e-7; non-finite -> "null"
//   display  1, 0.5, 10000000000000000, 0.0000001 (no exponent, no ".0")
//   debug    1.0, 0.5, 1e16, 1e-5 (exponent below 1e-4 and from 1e16 up)
#pragma once

#include <cstddef>
#include <string>

namespace tolvex::common {

std::string json_f64(double v);
// No text json_f64 gives is longer: a sign, "0.", four zeros and at most the
// 17 digits a double may need (-0.000012345678901234567), as long as its
// longest exponent form (-1.2345678901234567e-308).
inline constexpr std::size_t kMaxJsonF64Text = 24;
// A 32-bit float written straight to text, in its own shortest form (0.55).
std::string json_f32(float v);
// No text json_f32 gives is longer: a sign, "0.", five zeros and at most
// the nine digits a float may need; its exponent forms and "null" are shorter.
inline constexpr std::size_t kMaxJsonF32Text = 17;
std::string display_f64(double v);
std::string debug_f64(double v);

}  // namespace tolvex::common
