#include "engine/math_answers.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/unicode.hpp"

namespace tolvex::engine {
namespace {

constexpr std::array<std::string_view, 4> kQuestionWords = {"what is", "calculate", "solve", "how much is"};
constexpr std::string_view kAllowed = "0123456789%*+-./^";
constexpr double kWholeTolerance = 0.000001;
constexpr double kSmallestDivisor = 0.000000001;

std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then digits with an optional "." and further digits, or "." and digits.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t int_digits = 0, frac_digits = 0, i = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (i != s.size() || (int_digits == 0 && frac_digits == 0)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Huge digit strings overflow to infinity, tiny ones to zero or a subnormal, as a plain parse does.
    std::string copy(s);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Calls `piece(begin, end, op)` for each operand of `s` split at every position p >= 1 where `is_split(s, p)`;
// `op` is the operator before the operand (0 for the first). Stops at and returns the first failure.
template <class IsSplit, class Piece>
bool for_each_operand(std::string_view s, IsSplit is_split, Piece piece) {
  std::size_t start = 0;
  char op = 0;
  for (std::size_t p = 1; p < s.size(); ++p) {
    if (!is_split(s, p)) continue;
    if (!piece(s.substr(start, p - start), op)) return false;
    op = s[p];
    start = p + 1;
  }
  return piece(s.substr(start), op);
}

// Splitting at every operator of a level and folding left to right gives the same value as splitting at the
// rightmost one and recursing into both sides, without a recursion depth that grows with the text.
std::optional<double> eval_power(std::string_view s) {
  double acc = 0;
  bool ok = for_each_operand(
      s, [](std::string_view t, std::size_t p) { return t[p] == '^'; },
      [&](std::string_view operand, char op) {
        auto v = parse_number(operand);
        if (!v) return false;
        acc = op == 0 ? *v : std::pow(acc, *v);
        return true;
      });
  if (!ok) return std::nullopt;
  return acc;
}

std::optional<double> eval_product(std::string_view s) {
  double acc = 0;
  bool ok = for_each_operand(
      s, [](std::string_view t, std::size_t p) { return t[p] == '*' || t[p] == '/' || t[p] == '%'; },
      [&](std::string_view operand, char op) {
        auto v = eval_power(operand);
        if (!v) return false;
        switch (op) {
          case 0: acc = *v; break;
          case '*': acc *= *v; break;
          case '/':
            if (std::fabs(*v) < kSmallestDivisor) return false;
            acc /= *v;
            break;
          default: acc = std::fmod(acc, *v); break;
        }
        return true;
      });
  if (!ok) return std::nullopt;
  return acc;
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (std::fabs(v - std::trunc(v)) < kWholeTolerance) return fmt::format("{:.0f}", v);
  std::string text = fmt::format("{:.4f}", v);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string remove_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = common::next_code_point(text, pos);
    if (!common::is_white_space(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

std::optional<double> eval_expression(std::string_view text) {
  double acc = 0;
  bool ok = for_each_operand(
      text,
      [](std::string_view t, std::size_t p) {
        return t[p] == '+' || (t[p] == '-' && t[p - 1] != '*' && t[p - 1] != '/' && t[p - 1] != '^');
      },
      [&](std::string_view operand, char op) {
        auto v = eval_product(operand);
        if (!v) return false;
        acc = op == 0 ? *v : op == '+' ? acc + *v : acc - *v;
        return true;
      });
  if (!ok) return std::nullopt;
  return acc;
}

std::optional<std::string> math_answer(std::string_view prompt) {
  std::string text = common::to_lower(common::trim(prompt));
  for (std::string_view word : kQuestionWords) text = remove_all(text, word);
  text = remove_all(text, "?");
  text = remove_all(text, "=");
  std::string_view expression = common::trim(text);
  if (expression.empty()) return std::nullopt;
  std::string compact = remove_whitespace(expression);
  if (compact.find_first_not_of(kAllowed) != std::string::npos) return std::nullopt;
  auto value = eval_expression(compact);
  if (!value) return std::nullopt;
  return fmt::format("{} = {}", expression, number_text(*value));
}

}  // namespace tolvex::engine
