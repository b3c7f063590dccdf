/*
 * Builds the readable text of an EngineError from its kind, using only the fields that kind fills
 * (detail, llm, tokens, context).
 */
#include "engine/engine_error.hpp"

#include <fmt/format.h>

#include "engine/local_inference.hpp"

namespace tolvex::engine {

std::string EngineError::message() const {
  switch (kind) {
    case Kind::Failed: return detail;
    case Kind::Llm: return llm.message();
    case Kind::ModelOpenFailed: return fmt::format("Failed to open model file {}: {}", detail, llm.message());
    case Kind::ModelHeaderFailed: return fmt::format("Failed to read GGUF header from {}: {}", detail, llm.message());
    case Kind::ModelInitFailed: return "Failed to initialize QLlama model weights: " + llm.message();
    case Kind::MissingToken: return "the tokenizer has no token " + detail;
    case Kind::TokenizationFailed: return "Tokenization failed: " + detail;
    case Kind::EmptyPrompt: return "Tokenized prompt was empty";
    case Kind::PromptTooLong:
      return fmt::format("Prompt too long: {} tokens exceed the context of {} tokens", tokens, context);
    case Kind::ForwardFailed: return "Model forward error: " + detail;
    case Kind::SamplingFailed: return "Sampling error: " + llm.message();
    case Kind::StepForwardFailed: return "Step forward error: " + detail;
    case Kind::StepSampleFailed: return "Step sample error: " + llm.message();
    case Kind::ImageWriteFailed: return "Failed to write generated PNG image: " + detail;
    // kModelNotFound is a format string known only at run time, so fmt::runtime is needed; detail
    // fills its placeholder.
    case Kind::ModelNotFound: return fmt::format(fmt::runtime(kModelNotFound), detail);
    case Kind::CoreUnavailable: return "Neural core is not available";
    case Kind::EmptyActivation: return "Empty activation vector received";
  }
  // Each listed kind returns inside the switch, so this line is reached only when `kind` holds a
  // value outside the enumeration.
  return detail;
}

}  // namespace tolvex::engine
