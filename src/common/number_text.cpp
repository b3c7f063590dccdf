/*
 * Turns doubles and floats into shortest round-trip decimal text. decompose splits the scientific
 * output of std::to_chars into a sign, the significant digits and a decimal-point position. plain
 * lays those digits out without an exponent, and exponent writes d.ddd followed by e and the
 * power. json_form, display_f64 and debug_f64 each choose between the two layouts by their own
 * rule.
 */
#include "common/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvex::common {
namespace {

// Shortest round-trip decimal digits and exponent: value = 0.d1d2d3... * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

template <class F>
Decimal decompose(F v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to v, e.g. 0.00125
  // gives "1.25e-03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // For "1.25e-03": the digits are "125" and exp is -3, so point is -2, meaning 0.125 × 10^-2.
  d.point = exp + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

// Digits laid out without exponent; with_fraction adds ".0" to integers.
std::string plain(const Decimal& d, bool with_fraction) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  // With point -2, the result is "0." followed by two zeros and then "125", giving 0.00125.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (with_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string exponent(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // The exponent is one less than point: point -2 gives e-3.
  out += std::to_string(d.point - 1);
  return out;
}

template <class F>
std::string json_form(F v, int max_point, int min_point) {
  if (!std::isfinite(v)) return "null";
  Decimal d = decompose(v);
  if (d.digits == "0") return d.negative ? "-0.0" : "0.0";
  // For json_f64, 1e15 (point 16) is written plain, 1e16 (point 17) becomes "1e16", 1e-5 (point
  // -4) is plain and 1e-6 (point -5) becomes "1e-6".
  if (d.point <= max_point && d.point > min_point) return plain(d, true);
  return exponent(d);
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string json_f64(double v) { return json_form(v, 16, -5); }
std::string json_f32(float v) { return json_form(v, 13, -6); }

std::string display_f64(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return plain(decompose(v), false);
}

std::string debug_f64(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  double a = std::fabs(v);
  Decimal d = decompose(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return exponent(d);
  return plain(d, true);
}

}  // namespace tolvex::common
