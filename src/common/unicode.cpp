/*
 * UTF-8 text helpers on string views, built on ICU's U8_NEXT and U8_PREV macros: decoding and
 * encoding code points, trimming and splitting on white space, case mapping, validation and lossy
 * repair. Malformed bytes are handled in different ways: next_code_point yields U+FFFD, trimming
 * stops at them, splitting counts them as part of a word, and utf8_lossy replaces them. Case
 * mapping of non-ASCII text goes from UTF-8 to UTF-16, through ICU, and back. Nothing here keeps
 * state between calls.
 */
#include "common/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace tolvex::common {

// A fixed list, no ICU lookup; the default branch adds the range U+2000 to U+200A.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Reads the code point that starts at `pos` (which must be below the size) and moves `pos` past
// the bytes U8_NEXT took, at least one, so a loop over the text always advances. A malformed
// sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  UChar32 c;
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Picks the sequence length from the value's range. For example, U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `pos` moves only once the decoded code point is known to be white space, so a malformed byte
// ends the trim just as a letter does.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    UChar32 c;
    int32_t i = static_cast<int32_t>(next);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    pos = static_cast<std::size_t>(i);
  }
  return text.substr(pos);
}

// Walks back one code point at a time from the end with U8_PREV; a malformed trailing sequence
// stops the trim.
std::string_view trim_end(std::string_view text) {
  auto end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, i, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t here = pos;
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    bool ws = c >= 0 && is_white_space(static_cast<char32_t>(c));
    if (ws && start != std::string_view::npos) {
      out.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = here;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

namespace {
// Code points above U+FFFF become surrogate pairs. For example, U+1F600 gives 0xF600, then
// 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate followed by another unit is joined with that unit into one code point.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

template <class Fn>
std::string map_case(std::string_view text, Fn fn) {
  std::u16string src = to_utf16(text);
  // Room for three units per source unit plus eight. If ICU needs more room, or fails in any other
  // way, U_FAILURE holds and the text comes back unchanged.
  std::u16string dst(src.size() * 3 + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                 reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return std::string(text);
  dst.resize(static_cast<std::size_t>(n));
  return from_utf16(dst);
}
}  // namespace

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii &= c < 0x80;
  // ASCII-only text skips ICU: only A to Z move, by 32, to a to z.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return map_case(text, u_strToLower);
}

std::string to_upper(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii &= c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return map_case(text, u_strToUpper);
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // Runs of ASCII (most of a ledger's text) eight bytes at a time.
    for (std::uint64_t word; pos + sizeof(word) <= size; pos += sizeof(word)) {
      std::memcpy(&word, bytes + pos, sizeof(word));
      if (word & 0x8080808080808080ULL) break;
    }
    if (pos == size) break;
    // Bytes that are left after the word loop, or that come before a non-ASCII byte, are checked
    // one at a time.
    if (bytes[pos] < 0x80) {
      ++pos;
      continue;
    }
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(bytes, i, static_cast<int32_t>(size), c);
    if (c < 0) return false;
    pos = static_cast<std::size_t>(i);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(bytes.data()), i, static_cast<int32_t>(bytes.size()), c);
    pos = static_cast<std::size_t>(i);
    // Each sequence that U8_NEXT rejects becomes one U+FFFD (EF BF BD); valid sequences are copied
    // byte for byte.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}


std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// Counts the Nd, Nl and No general categories as numeric.
bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

}  // namespace tolvex::common
