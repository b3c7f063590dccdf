// EngineError: the one error type of the inference engine (text, image, activation and attestation paths).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "llm/llm_error.hpp"

namespace tolvex::engine {

struct EngineError {
  enum class Kind : std::uint8_t {
    Failed,              // a text passed on as it is (tokenizer load, a job's stand-in); detail: that text
    Llm,                 // the inference layer failed (tensor operation, model pass); llm: its error
    ModelOpenFailed,     // detail: the model file; llm: why it cannot be opened (kind Io)
    ModelHeaderFailed,   // detail: the model file; llm: why it is no GGUF file
    ModelInitFailed,     // llm: why the model does not load from the file
    MissingToken,        // the tokenizer lacks a special token; detail: its text
    TokenizationFailed,  // detail: the prompt encoder's message
    EmptyPrompt,
    PromptTooLong,      // tokens: the prompt's length; context: the model's
    ForwardFailed,      // the prompt pass failed; detail: the model's text
    SamplingFailed,     // llm: the sampler's error
    StepForwardFailed,  // detail: the model's text
    StepSampleFailed,   // llm: the sampler's error
    ImageWriteFailed,   // detail: the file system's description
    ModelNotFound,      // detail: the models directory
    CoreUnavailable,
    EmptyActivation,
  };
  Kind kind = Kind::Failed;
  std::string detail{};
  std::uint64_t tokens = 0;
  std::uint64_t context = 0;
  llm::LlmError llm{};

  // A text, passed on as it is.
  static EngineError failed(std::string text) { return EngineError{Kind::Failed, std::move(text)}; }
  // The inference layer's error, passed on as it is.
  static EngineError from_llm(llm::LlmError e) { return with_llm(Kind::Llm, std::move(e)); }
  static EngineError with_llm(Kind kind, llm::LlmError e, std::string detail = {}) {
    EngineError out{kind, std::move(detail)};
    out.llm = std::move(e);
    return out;
  }

  // "{detail}" / "{llm}" / "Failed to open model file {detail}: {llm}" /
  // "Failed to read GGUF header from {detail}: {llm}" / "Failed to initialize QLlama model weights: {llm}" /
  // "the tokenizer has no token {detail}" / "Tokenization failed: {detail}" /
  // "Tokenized prompt was empty" / "Prompt too long: {tokens} tokens exceed the context of {context} tokens" /
  // "Model forward error: {detail}" / "Sampling error: {llm}" / "Step forward error: {detail}" /
  // "Step sample error: {llm}" / "Failed to write generated PNG image: {detail}" /
  // kModelNotFound with {detail} / "Neural core is not available" / "Empty activation vector received".
  std::string message() const;

  bool operator==(const EngineError&) const = default;
};

}  // namespace tolvex::engine
