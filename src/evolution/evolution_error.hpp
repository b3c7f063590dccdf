// EvolutionError: the one error type of the curiosity cycle and the adapter's training.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "llm/llm_error.hpp"

namespace tolvex::evolution {

struct EvolutionError {
  enum class Kind : std::uint8_t {
    FetchTimedOut,  // detail: the time limit in seconds
    SpawnFailed,    // detail: why curl could not be started
    BodyTooLarge,   // detail: the cap in bytes
    HttpStatus,     // detail: "exit status: {code}" or "signal: {n} (SIG...)"
    EmptyBody,
    NoPreprintEntry,
    InvalidJson,  // detail: the JSON reader's text
    MissingTitle,
    DuplicateArticle,
    MissingExtract,
    SourcesFailed,   // detail: the preprint source's message; second: the encyclopedia's
    PolicyRejected,  // detail: the candidate's source
    NoTrainingTokens,
    Tensor,  // tensor: the tensor operation's error
  };
  Kind kind = Kind::EmptyBody;
  std::string detail{};
  std::string second{};
  llm::LlmError tensor{};

  static EvolutionError from_tensor(llm::LlmError e) {
    EvolutionError out{Kind::Tensor};
    out.tensor = std::move(e);
    return out;
  }

  // "HTTP request timed out after {detail}s" / "Failed to spawn curl: {detail}" /
  // "Failed to spawn curl: output larger than {detail} bytes" / "HTTP status {detail}" /
  // "Empty HTTP response body" / "No unseen <entry> found in arXiv Atom XML response" /
  // "Invalid JSON: {detail}" / "Missing title in Wikipedia response" / "Duplicate Wikipedia article" /
  // "Missing extract in Wikipedia response" /
  // "Live curiosity ingestion failed (arXiv: {detail}; Wikipedia: {second})" /
  // "Ingested content from {detail} rejected by Constitutional Policy Engine" /
  // "Training needs at least one input and one target token" / "{tensor}".
  std::string message() const;

  bool operator==(const EvolutionError&) const = default;
};

}  // namespace tolvex::evolution
