// Plain arithmetic questions ("what is 12*7", "15 / 4") answered exactly and at
// once, without the language model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::engine {

// "E = N" for an arithmetic prompt: the question words "what is", "calculate", "solve", "how much is" and every "?"
// and "=" are removed from the trimmed, lower-cased prompt; what is left (E, inner spaces kept) must hold only digits
// and "%*+-./^" besides white space. N is the value written without decimals when it lies within 1e-6 of its
// integer part, otherwise with at most four decimals; "inf" and "NaN" as such. Nothing when the prompt is no
// arithmetic question or the expression does not evaluate.
std::optional<std::string> math_answer(std::string_view prompt);

// Value of an expression over decimal numbers and the left-associative binary operators "+" "-" (lowest),
// "*" "/" "%", then "^" (highest). A "-" at the start or right after "*", "/" or "^" is the sign of the number that
// follows. Nothing for an empty operand, a malformed number or a divisor whose magnitude is below 1e-9; "%" is the
// floating-point remainder (NaN for a zero divisor). Iterative: the stack depth does not grow with the text.
std::optional<double> eval_expression(std::string_view text);

// The text without any of its Unicode White_Space characters; invalid bytes are kept.
std::string remove_whitespace(std::string_view text);

}  // namespace tolvex::engine
