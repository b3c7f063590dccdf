// LlmError: the one error type of the inference layer: GGUF files (reading and
// writing), model loading, the forward pass, tensor operations and sampling.
// (The tokenizer reports through its own TokenizerError.)
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tolvex::llm {

struct LlmError {
  enum class Kind : std::uint8_t {
    Io,             // a file could not be opened, mapped, created or written
    Format,         // the bytes are not a valid GGUF file
    BadModel,       // a GGUF file that does not hold a usable model: metadata or a tensor missing or malformed
    Unsupported,    // something this layer has no code for: an architecture, a tensor type, a rope layout
    Shape,          // shapes that do not fit: tensor operands, the dimensions of a model to generate
    Empty,          // nothing to work on: an empty tensor, no tokens, logits without a finite value
    OutOfRange,     // a position or token id outside what the model holds, a cache too large to reserve
    PromptTooLong,  // tokens: where the batch would end; context: the cache's positions
  };
  Kind kind = Kind::Format;
  // The whole text for every kind but PromptTooLong (for Io from opening a
  // file: the system's text alone).
  std::string detail;
  std::uint64_t tokens = 0;
  std::uint64_t context = 0;

  static LlmError prompt_too_long(std::uint64_t tokens, std::uint64_t context) {
    return LlmError{Kind::PromptTooLong, {}, tokens, context};
  }

  // "{detail}" / "Prompt too long: {tokens} tokens exceed the context of {context} tokens".
  std::string message() const;

  bool operator==(const LlmError&) const = default;
};

// `return llm_error(kind, text);` from a function that returns std::expected<T, LlmError>.
inline std::unexpected<LlmError> llm_error(LlmError::Kind kind, std::string detail) {
  return std::unexpected(LlmError{kind, std::move(detail)});
}

}  // namespace tolvex::llm
