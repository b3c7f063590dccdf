/*
 * Checks math_answer, which turns a prompt into an "expression = value" line or declines it, along
 * with eval_expression beneath it and remove_whitespace. The tables fix precedence (^ above * / %,
 * above + -), left-to-right grouping with unary signs binding tightest, and rounding to at most
 * four decimals with trailing zeros dropped. They also fix which prefixes and suffixes are
 * stripped and which inputs must be declined.
 */
#include "engine/math_answers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace tolvex::engine {
namespace {

// An empty answer means the prompt must be declined.
struct AnswerCase {
  std::string prompt;
  std::optional<std::string> answer;
};

// Spaces, including no-break and ideographic ones, are removed before evaluating, so "1 2" reads
// as 12, yet the answer echoes the prompt's own spacing. A tiny negative result prints as "-0".
TEST(MathAnswer, PromptsAndAnswers) {
  const AnswerCase cases[] = {
      {"What is 2 + 2?", "2 + 2 = 4"},
      {"HOW MUCH IS 15/4", "15/4 = 3.75"},
      {"1/3", "1/3 = 0.3333"},
      {"2/3", "2/3 = 0.6667"},
      {"0.1+0.2", "0.1+0.2 = 0.3"},
      {"2.50*2", "2.50*2 = 5"},
      {"42", "42 = 42"},
      {"2^3^2", "2^3^2 = 64"},
      {"-2^2", "-2^2 = 4"},
      {"2*-3", "2*-3 = -6"},
      {"10-2^2", "10-2^2 = 6"},
      {"8/2/2", "8/2/2 = 2"},
      {"10-4-3", "10-4-3 = 3"},
      {"2^-1", "2^-1 = 0.5"},
      {"7 % 0", "7 % 0 = NaN"},
      {"-7%3", "-7%3 = -1"},
      {"0-0.0000001", "0-0.0000001 = -0"},
      {"0-0.00001", "0-0.00001 = -0"},
      {"1 2", "1 2 = 12"},
      {"+.5+5.", "+.5+5. = 5.5"},
      {"9.99999", "9.99999 = 10"},
      {"2^70", "2^70 = 1180591620717411303424"},
      {"10^400", "10^400 = inf"},
      {"-10^401", "-10^401 = -inf"},
      {"1/0.000000001", "1/0.000000001 = 1000000000"},
      {"  Calculate 3*3 =  ", "3*3 = 9"},
      {"solve what is 6/4?", "6/4 = 1.5"},
      {"2\u00a0+\u30002", "2\u00a0+\u30002 = 4"},
      {"1/0", std::nullopt},
      {"5/0.0000000001", std::nullopt},
      {"3+-2", std::nullopt},
      {"5%-2", std::nullopt},
      {"5+", std::nullopt},
      {"*5", std::nullopt},
      {"2^", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1..2", std::nullopt},
      {"(1+2)*3", std::nullopt},
      {"1,000+2", std::nullopt},
      {"1e5", std::nullopt},
      {"Calculate: 2+2", std::nullopt},
      {"solve 2x = 4", std::nullopt},
      {"what is ?", std::nullopt},
      {"", std::nullopt},
      {"what is the capital of France", std::nullopt},
      // One left-to-right pass per word: removing "what is" here leaves a new "what is" that stays.
      {"whatwhat is is 1", std::nullopt},
      {"\xff" "1+1", std::nullopt},
  };
  for (const AnswerCase& c : cases) {
    EXPECT_EQ(math_answer(c.prompt), c.answer) << "prompt: " << c.prompt;
  }
}

// eval_expression removes no spaces itself, so "1 +1" fails here although math_answer accepts it.
// Exponents, hex and doubled operators are refused.
TEST(MathAnswer, EvalExpressionValues) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1-2-3", -4.0},     {"2*3+4*5", 26.0}, {"2+3*4^2", 50.0}, {"-3", -3.0},   {"+3", 3.0},
      {"2/-4", -0.5},      {"6%4*2", 4.0},    {"2^-2^2", 0.0625}, {".25", 0.25}, {"7.", 7.0},
      {"3--2", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"2**3", std::nullopt},
      {"1 +1", std::nullopt}, {"1e5", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval_expression(c.text), c.value) << "text: " << c.text;
  }
  // A long digit string overflows to infinity instead of failing, as a plain parse does.
  EXPECT_EQ(eval_expression(std::string(400, '9')), HUGE_VAL);
}

// Texts as long as a prompt can be evaluate without a recursion depth that follows their length.
TEST(MathAnswer, LongExpressionsDoNotRecurse) {
  // Two hundred thousand repetitions: the sum must reach 200,001 and the ^1 chain stay 1.
  std::string sum = "1";
  std::string power = "1";
  for (int i = 0; i < 200'000; ++i) {
    sum += "+1";
    power += "^1";
  }
  EXPECT_EQ(eval_expression(sum), 200'001.0);
  EXPECT_EQ(eval_expression(power), 1.0);
  // Minus signs with no operand must fail at any length.
  std::string minus(200'000, '-');
  EXPECT_EQ(eval_expression(minus), std::nullopt);
  EXPECT_EQ(math_answer("what is " + sum + "?"), sum + " = 200001");
}

TEST(MathAnswer, RemoveWhitespaceDropsEveryUnicodeSpace) {
  EXPECT_EQ(remove_whitespace(" 1\t+\n2\r\v\f"), "1+2");
  EXPECT_EQ(remove_whitespace("a\u00a0b\u2028c\u3000d\u0085e"), "abcde");
  EXPECT_EQ(remove_whitespace("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  // Invalid UTF-8 bytes are kept while the space between them is removed.
  EXPECT_EQ(remove_whitespace("\xff \xfe"), "\xff\xfe");
}

}  // namespace
}  // namespace tolvex::engine
