// Whether a chat or compute prompt asks for a picture, and of what.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::engine {

// Subject used when a prompt asks for a picture without saying of what (142 characters).
inline constexpr std::string_view kDefaultImageSubject =
    "A futuristic sovereign AI neural core glowing with holographic crystal circuits in a high-tech data sanctum, "
    "cinematic lighting, 8k resolution";

// The subject (in the prompt's own letter case, trimmed, trailing "!", "." and "?" removed) when the trimmed prompt
// is an image request: one of the generic requests ("can you draw", "create an image", ...; trailing "!,.;?"
// ignored) gives kDefaultImageSubject; otherwise the text after a request prefix at the start ("create an image of ",
// "draw a ", "paint ", ...) or, failing that, after an embedded phrase ("create an image of ", ...) anywhere in it,
// matched case-insensitively. Nothing when the prompt is no image request.
std::optional<std::string> extract_image_subject(std::string_view prompt);

}  // namespace tolvex::engine
