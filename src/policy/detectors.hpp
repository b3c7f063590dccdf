// The personal-data detectors of the constitution's rule 30: number tokens cut
// from a payload, tested as SSN format, Aadhaar (Verhoeff) and card (Luhn).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::policy {

// Number tokens in order of appearance: runs of ASCII digits, spaces and
// hyphens that begin and end with a digit.
std::vector<std::string_view> number_tokens(std::string_view payload);

// Both take ASCII digits only.
bool luhn_valid(std::string_view digits);
bool verhoeff_valid(std::string_view digits);

// ddd-dd-dddd with no group all zeros.
bool is_ssn_format(std::string_view token);

// The label of the first token that is personal data, or nothing.
std::optional<std::string_view> find_personal_data(std::string_view payload);

}  // namespace tolvex::policy
