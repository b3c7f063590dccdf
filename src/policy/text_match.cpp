#include "policy/text_match.hpp"

#include <algorithm>
#include <functional>

#include "common/unicode.hpp"

namespace tolvex::policy {

// Payloads may be megabytes long and every term is searched over all of it:
// skip ahead instead of stopping at every space the terms begin with.
bool contains(std::string_view haystack, std::string_view needle) {
  if (haystack.size() < 4096 || needle.size() < 4) return haystack.find(needle) != std::string_view::npos;
  std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  return std::search(haystack.begin(), haystack.end(), searcher) != haystack.end();
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Full Unicode lower-casing, the same as common::to_lower over the whole text:
// its one context rule (final sigma) never looks across ASCII white space,
// which is neither cased nor case-ignorable, so each run between such spaces
// is lower-cased on its own and ASCII runs skip the case-mapping library.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    bool ascii = true;
    while (end < text.size() && !is_ascii_space(text[end])) ascii &= static_cast<unsigned char>(text[end++]) < 0x80;
    if (ascii) {
      for (std::size_t i = pos; i < end; ++i) {
        char c = text[i];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      }
    } else {
      out += common::to_lower(text.substr(pos, end - pos));
    }
    while (end < text.size() && is_ascii_space(text[end])) out += text[end++];
    pos = end;
  }
  return out;
}

}  // namespace tolvex::policy
