/*
 * Builds the Llama 3 chat prompt as a list of pieces and turns it into token ids. Each piece is
 * either a template marker or plain text. build_chat_prompt emits the system turn, which varies
 * with web search and grounding, then the cleaned history, then the user turn, and finally an open
 * assistant header. encode_chat_prompt then maps each marker to its special-token id and encodes
 * text with special parsing off. strip_answer_decorations removes the header and footer that
 * earlier answers carried before they re-enter the history.
 */
#include "engine/chat_prompt.hpp"

#include "common/unicode.hpp"
#include "llm/tokenizer.hpp"

namespace tolvex::engine {

const std::string_view kSystemPrompt =
    "You are Tolvex, an intelligent, versatile, and sovereign AI assistant operating under the Tolvex AI "
    "Constitution.\n"
    "You provide thoughtful, accurate, and direct responses just like ChatGPT and Claude.\n"
    "- For creative requests (stories, fables, poems, tales): write vivid, engaging, imaginative text directly "
    "fulfilling the requested theme, characters, and setting. Complete your narratives with a satisfying conclusion "
    "and clean final sentence. Do not stop mid-sentence.\n"
    "- When asked to complete, continue, or expand on a previous story or topic: seamlessly pick up from the "
    "preceding story context and resolve the narrative.\n"
    "- For educational or explanatory questions: give clear, intuitive, and accurate explanations with real-world "
    "examples.\n"
    "- For programming tasks: provide clean, working, idiomatic code with brief explanations.\n"
    "- For letters, notes, and emails: draft complete, polite, and properly structured text.\n"
    "Always fulfill the user's request constructively, helpfully, and directly without unnecessary preambles or "
    "disclaimers.";

namespace {

constexpr std::string_view kBegin = "<|begin_of_text|>";
constexpr std::string_view kStartHeader = "<|start_header_id|>";
constexpr std::string_view kEndHeader = "<|end_header_id|>";
constexpr std::string_view kEot = "<|eot_id|>";

// A marker piece is looked up whole as one special token by encode_chat_prompt and never run
// through the text encoder.
void marker(std::vector<PromptPiece>& out, std::string_view m) { out.push_back({std::string(m), true}); }
void text(std::vector<PromptPiece>& out, std::string t) { out.push_back({std::move(t), false}); }

// <|start_header_id|>role<|end_header_id|>\n\ncontent<|eot_id|>
void turn(std::vector<PromptPiece>& out, std::string_view role, std::string_view content) {
  marker(out, kStartHeader);
  text(out, std::string(role));
  marker(out, kEndHeader);
  // The blank line after the role header belongs to the content's text piece, not to the marker.
  text(out, "\n\n" + std::string(content));
  marker(out, kEot);
}

}  // namespace

std::string ChatPrompt::text() const {
  std::string out;
  for (const PromptPiece& p : pieces) out += p.text;
  return out;
}

ChatPrompt build_chat_prompt(const std::vector<common::ChatTurn>& history, std::string_view trimmed_prompt,
                             bool web_search, const std::optional<std::string>& grounding) {
  ChatPrompt prompt;
  auto& out = prompt.pieces;
  marker(out, kBegin);
  marker(out, kStartHeader);
  text(out, "system");
  marker(out, kEndHeader);
  std::string system = "\n\n" + std::string(kSystemPrompt);
  // The grounding text is used only when web search is on. Offline mode ignores it even when it is
  // present.
  if (!web_search) {
    system += " (Mode: Offline Air-Gapped Local Neural Inference)";
    prompt.mode_label = kModeOffline;
  } else if (grounding) {
    system += "\n\nRelevant Grounding Knowledge:\n" + *grounding +
              "\n\nAnswer the user request helpfully, thoroughly, and directly using this grounding context where "
              "appropriate.";
    prompt.mode_label = kModeGrounded;
  } else {
    prompt.mode_label = kModeLocal;
  }
  text(out, std::move(system));
  marker(out, kEot);
  for (const common::ChatTurn& t : history) {
    // Any role other than exactly "user" is emitted as "assistant".
    const bool user = t.role == "user";
    // User turns are only trimmed. Earlier answers also lose their decorations. A turn left empty
    // is dropped rather than emitted as an empty turn.
    const std::string content = user ? std::string(common::trim(t.text)) : strip_answer_decorations(t.text);
    if (content.empty()) continue;
    turn(out, user ? "user" : "assistant", content);
  }
  // The current prompt is always emitted, even when empty.
  turn(out, "user", trimmed_prompt);
  // The prompt ends with an open assistant header and its blank line, so the model's next tokens
  // are the answer.
  marker(out, kStartHeader);
  text(out, "assistant");
  marker(out, kEndHeader);
  text(out, "\n\n");
  return prompt;
}

std::expected<std::vector<std::uint32_t>, EngineError> encode_chat_prompt(const llm::Tokenizer& tokenizer,
                                                                          const ChatPrompt& prompt) {
  std::vector<std::uint32_t> ids;
  for (const PromptPiece& p : prompt.pieces) {
    if (p.marker) {
      auto id = tokenizer.token_to_id(p.text);
      // The error carries the marker text the tokenizer could not map.
      if (!id) return std::unexpected(EngineError{EngineError::Kind::MissingToken, p.text});
      ids.push_back(*id);
    } else if (!p.text.empty()) {
      auto more = tokenizer.encode(p.text, /*add_special=*/false, /*parse_special=*/false);
      ids.insert(ids.end(), more.begin(), more.end());
    }
  }
  return ids;
}

std::string strip_answer_decorations(std::string_view input) {
  std::string_view t = common::trim(input);
  // The header is dropped only when a blank line follows it. Otherwise the text is kept with its
  // header.
  if (t.size() >= 13 && t.starts_with("[Neural Core:")) {
    if (auto at = t.find("\n\n"); at != std::string_view::npos) t.remove_prefix(at + 2);
  }
  // Only the first occurrence counts. The mesh footer is looked for only when no "Verified
  // execution" footer exists. Example: "[Neural Core: X]\n\nHello\n\nVerified execution…" becomes
  // "Hello".
  if (auto at = t.find("\n\nVerified execution"); at != std::string_view::npos) {
    t = t.substr(0, at);
  } else if (auto mesh = t.find("\n\n[Mesh Verification:"); mesh != std::string_view::npos) {
    t = t.substr(0, mesh);
  }
  return std::string(common::trim(t));
}

}  // namespace tolvex::engine
