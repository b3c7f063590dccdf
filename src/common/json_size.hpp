// The memory a parsed JSON document can take, worked out from its text.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvex::json {

// An upper bound of the heap memory parse(text) holds at its peak (the value
// and the reader's working memory), found in one pass over the text without
// allocating: every token is charged the most the value it stands for can
// take. A text that does not parse takes less before it fails. Typed reading
// (json_codec.hpp) of the same text takes no more. Used to charge a memory
// budget before parsing text from outside.
std::uint64_t parsed_size_bound(std::string_view text);

}  // namespace tolvex::json
