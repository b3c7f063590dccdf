/*
 * Builds an LlmError's text: PromptTooLong is formatted from its token and context counts, every
 * other kind returns detail as it is.
 */
#include "llm/llm_error.hpp"

#include <fmt/format.h>

namespace tolvex::llm {

std::string LlmError::message() const {
  if (kind == Kind::PromptTooLong)
    return fmt::format("Prompt too long: {} tokens exceed the context of {} tokens", tokens, context);
  return detail;
}

}  // namespace tolvex::llm
