// Unicode helpers on UTF-8 text: White_Space trimming and splitting, full case
// mapping (ICU, root locale) and lossy decoding of invalid bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::common {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims White_Space characters from both ends (invalid bytes are kept as they are).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode case mapping (one character may map to several).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Replaces every maximal invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point at `pos`, advancing it; invalid bytes give U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// The longest start of UTF-8 `text` of at most `max_bytes` that does not end
// inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode properties the text rules name.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_control(char32_t c);

}  // namespace tolvex::common
