/*
 * Turns an EvolutionError into its text by putting detail into a fixed template for its kind, and
 * second as well for SourcesFailed. The Tensor kind uses the tensor error's own message.
 */
#include "evolution/evolution_error.hpp"

namespace tolvex::evolution {

std::string EvolutionError::message() const {
  switch (kind) {
    case Kind::FetchTimedOut: return "HTTP request timed out after " + detail + "s";
    case Kind::SpawnFailed: return "Failed to spawn curl: " + detail;
    // This shares the spawn-failure prefix, so the kind reads as a spawn failure with the byte cap
    // appended.
    case Kind::BodyTooLarge: return "Failed to spawn curl: output larger than " + detail + " bytes";
    case Kind::HttpStatus: return "HTTP status " + detail;
    case Kind::EmptyBody: return "Empty HTTP response body";
    case Kind::NoPreprintEntry: return "No unseen <entry> found in arXiv Atom XML response";
    case Kind::InvalidJson: return "Invalid JSON: " + detail;
    case Kind::MissingTitle: return "Missing title in Wikipedia response";
    case Kind::DuplicateArticle: return "Duplicate Wikipedia article";
    case Kind::MissingExtract: return "Missing extract in Wikipedia response";
    case Kind::SourcesFailed:
      return "Live curiosity ingestion failed (arXiv: " + detail + "; Wikipedia: " + second + ")";
    case Kind::PolicyRejected: return "Ingested content from " + detail + " rejected by Constitutional Policy Engine";
    case Kind::NoTrainingTokens: return "Training needs at least one input and one target token";
    case Kind::Tensor: return tensor.message();
  }
  // Reached only for a kind value outside the enumerators, such as one cast from an out-of-range
  // integer; the detail text is then returned unchanged.
  return detail;
}

}  // namespace tolvex::evolution
