#include "engine/image_request.hpp"

#include <array>
#include <vector>

#include "common/unicode.hpp"

namespace tolvex::engine {
namespace {

constexpr std::array<std::string_view, 11> kGenericRequests = {
    "can you draw",         "can you paint",           "make an image",         "create an image",
    "generate an image",    "can you create art",      "can you make images",   "can you make photos",
    "can you create images", "can you generate images", "can you create images too",
};

// Tried in this order; the longer forms come before the ones they start with.
constexpr std::array<std::string_view, 35> kRequestPrefixes = {
    "create an image of ",   "create a photo of ",   "create a picture of ", "create image of ",
    "create photo of ",      "create art of ",       "generate an image of ", "generate a photo of ",
    "generate a picture of ", "generate image of ",  "generate photo of ",   "generate art of ",
    "make an image of ",     "make a photo of ",     "make a picture of ",   "make image of ",
    "make photo of ",        "make art of ",         "draw an image of ",    "draw a picture of ",
    "draw a photo of ",      "draw an ",             "draw a ",              "draw ",
    "paint a picture of ",   "paint an image of ",   "paint an ",            "paint a ",
    "paint ",                "picture of ",          "photo of ",            "image of ",
    "an image of ",          "a photo of ",          "a picture of ",
};

constexpr std::array<std::string_view, 6> kEmbeddedPhrases = {
    "create an image of ", "generate an image of ", "make an image of ",
    "draw an image of ",   "create a photo of ",    "generate a photo of ",
};

// The lower-case form of a text and, for every byte offset of it that ends a character's lower-case form, the
// offset in the original text just after that character.
struct LoweredText {
  std::string lower;
  std::vector<std::size_t> original_end;  // indexed by offset in `lower`; npos inside a character's form
};

LoweredText lower_with_offsets(std::string_view text) {
  LoweredText out;
  out.lower.reserve(text.size());
  out.original_end.assign(1, 0);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = common::next_code_point(text, pos);
    std::string_view original = text.substr(start, pos - start);
    if (c < 0x80) {
      out.lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    } else if (c == 0xFFFD && original != "\uFFFD") {
      out.lower.append(original);  // an invalid byte stays as it is
    } else {
      out.lower.append(common::to_lower(original));
    }
    out.original_end.resize(out.lower.size() + 1, std::string_view::npos);
    out.original_end[out.lower.size()] = pos;
  }
  return out;
}

std::string_view trim_end_of(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string_view clean_subject(std::string_view rest) {
  return common::trim(trim_end_of(common::trim(rest), "!.?"));
}

// The cleaned rest of `original` after a match in the lowered text that ends at `lower_end`.
std::string_view rest_after(std::string_view original, const LoweredText& lowered, std::size_t lower_end) {
  std::size_t from = lowered.original_end[lower_end];
  // Every pattern ends with a space, whose lower-case form is itself, so the match ends on a character boundary.
  if (from == std::string_view::npos) return {};
  return clean_subject(original.substr(from));
}

}  // namespace

std::optional<std::string> extract_image_subject(std::string_view prompt) {
  std::string_view text = common::trim(prompt);
  LoweredText lowered = lower_with_offsets(text);
  std::string_view lower = lowered.lower;

  std::string_view key = common::trim(trim_end_of(lower, "!,.;?"));
  for (std::string_view generic : kGenericRequests) {
    if (key == generic) return std::string(kDefaultImageSubject);
  }
  for (std::string_view prefix : kRequestPrefixes) {
    if (!lower.starts_with(prefix)) continue;
    std::string_view subject = rest_after(text, lowered, prefix.size());
    if (!subject.empty()) return std::string(subject);
  }
  for (std::string_view phrase : kEmbeddedPhrases) {
    std::size_t hit = lower.find(phrase);
    if (hit == std::string_view::npos) continue;
    std::string_view subject = rest_after(text, lowered, hit + phrase.size());
    if (!subject.empty()) return std::string(subject);
  }
  return std::nullopt;
}

}  // namespace tolvex::engine
