#include "engine/engine_error.hpp"

#include <fmt/format.h>

#include "engine/local_inference.hpp"

namespace tolvex::engine {

std::string EngineError::message() const {
  switch (kind) {
    case Kind::Failed: return detail;
    case Kind::MissingToken: return "the tokenizer has no token " + detail;
    case Kind::TokenizationFailed: return "Tokenization failed: " + detail;
    case Kind::EmptyPrompt: return "Tokenized prompt was empty";
    case Kind::PromptTooLong:
      return fmt::format("Prompt too long: {} tokens exceed the context of {} tokens", tokens, context);
    case Kind::ForwardFailed: return "Model forward error: " + detail;
    case Kind::SamplingFailed: return "Sampling error: " + detail;
    case Kind::StepForwardFailed: return "Step forward error: " + detail;
    case Kind::StepSampleFailed: return "Step sample error: " + detail;
    case Kind::ImageWriteFailed: return "Failed to write generated PNG image: " + detail;
    case Kind::ModelNotFound: return fmt::format(fmt::runtime(kModelNotFound), detail);
    case Kind::CoreUnavailable: return "Neural core is not available";
    case Kind::EmptyActivation: return "Empty activation vector received";
  }
  return detail;
}

}  // namespace tolvex::engine
