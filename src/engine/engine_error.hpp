// EngineError: the one error type of the inference engine (text, image, activation and attestation paths).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tolvex::engine {

struct EngineError {
  enum class Kind : std::uint8_t {
    Failed,              // a lower layer's text passed on as it is (model load, tensor operation); detail: that text
    MissingToken,        // the tokenizer lacks a special token; detail: its text
    TokenizationFailed,  // detail: the prompt encoder's message
    EmptyPrompt,
    PromptTooLong,     // tokens: the prompt's length; context: the model's
    ForwardFailed,     // the prompt pass failed; detail: the model's text
    SamplingFailed,    // detail: the sampler's text
    StepForwardFailed,  // detail: the model's text
    StepSampleFailed,   // detail: the sampler's text
    ImageWriteFailed,   // detail: the file system's description
    ModelNotFound,      // detail: the models directory
    CoreUnavailable,
    EmptyActivation,
  };
  Kind kind = Kind::Failed;
  std::string detail;
  std::uint64_t tokens = 0;
  std::uint64_t context = 0;

  // A lower layer's text, passed on as it is.
  static EngineError failed(std::string text) { return EngineError{Kind::Failed, std::move(text)}; }

  // "{detail}" / "the tokenizer has no token {detail}" / "Tokenization failed: {detail}" /
  // "Tokenized prompt was empty" / "Prompt too long: {tokens} tokens exceed the context of {context} tokens" /
  // "Model forward error: {detail}" / "Sampling error: {detail}" / "Step forward error: {detail}" /
  // "Step sample error: {detail}" / "Failed to write generated PNG image: {detail}" /
  // kModelNotFound with {detail} / "Neural core is not available" / "Empty activation vector received".
  std::string message() const;

  bool operator==(const EngineError&) const = default;
};

}  // namespace tolvex::engine
