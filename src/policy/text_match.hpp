// Text helpers shared by the rules: payload lower-casing and substring search,
// both tuned for payloads of many megabytes.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::policy {

// Full Unicode lower-casing; the same result as common::to_lower.
std::string lower_case(std::string_view text);

// Whether `needle` occurs in `haystack`.
bool contains(std::string_view haystack, std::string_view needle);

}  // namespace tolvex::policy
