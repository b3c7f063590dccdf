// The chat prompt the local language model answers: the built-in system
// prompt, the request's history, an optional grounding text and the user's
// prompt in the Llama 3 chat template; and the cleaning of earlier answers.
//
// The prompt is kept as pieces: the template's own markers, encoded as their
// special-token ids, and text, encoded with special-token parsing off, so a
// prompt or history that spells "<|eot_id|>" cannot end a turn or open one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "engine/engine_error.hpp"

namespace tolvex::llm {
class Tokenizer;
}

namespace tolvex::engine {

inline constexpr std::string_view kModeGrounded = "Live Web Grounding: Active";
inline constexpr std::string_view kModeLocal = "Local Neural Weights";
inline constexpr std::string_view kModeOffline = "Offline Air-Gapped Mode";

// Eight lines joined by line feeds, no line feed at the end.
extern const std::string_view kSystemPrompt;

struct PromptPiece {
  std::string text;
  bool marker = false;  // one of <|begin_of_text|>, <|start_header_id|>, <|end_header_id|>, <|eot_id|>
  bool operator==(const PromptPiece&) const = default;
};

struct ChatPrompt {
  std::vector<PromptPiece> pieces;
  std::string mode_label;
  std::string text() const;  // the pieces joined with nothing between them
};

// The template around `history` and the trimmed prompt. Without web search:
// the offline system turn. With it: the grounding block when `grounding` holds
// a text, else the plain system turn ("Local Neural Weights").
ChatPrompt build_chat_prompt(const std::vector<common::ChatTurn>& history, std::string_view trimmed_prompt,
                             bool web_search, const std::optional<std::string>& grounding);

// Token ids of the prompt: each marker its special-token id, each text piece
// encoded without the template's added tokens and with special-token parsing
// off. Error: a marker the tokenizer does not know.
std::expected<std::vector<std::uint32_t>, EngineError> encode_chat_prompt(const llm::Tokenizer& tokenizer,
                                                                          const ChatPrompt& prompt);

// An earlier answer without its "[Neural Core: ...]" header line (when a blank
// line follows it) and without the "\n\nVerified execution" (or, failing that,
// "\n\n[Mesh Verification:") footer, trimmed.
std::string strip_answer_decorations(std::string_view text);

}  // namespace tolvex::engine
