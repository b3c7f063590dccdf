/*
 * Finds personal numbers in a payload. number_tokens cuts runs of digits, spaces and hyphens, and
 * find_personal_data tests each token in order: first as an SSN-shaped string, then, by its digit
 * count, as an Aadhaar number under the Verhoeff check or a card number under the Luhn check. The
 * first token that passes gives a fixed label, and later tokens are never examined. Both checksum
 * helpers walk the digits from the rightmost one.
 */
#include "policy/detectors.hpp"

#include <algorithm>
#include <cstdint>

namespace tolvex::policy {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The dihedral group D5 multiplication table and the position permutations of
// Verhoeff's scheme.
constexpr std::uint8_t kVerhoeffD[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
};
constexpr std::uint8_t kVerhoeffP[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8},
};

constexpr std::string_view kSsnLabel = "US Social Security Number format";
constexpr std::string_view kAadhaarLabel = "Aadhaar number (Verhoeff checksum valid)";
constexpr std::string_view kCardLabel = "payment card number (Luhn checksum valid)";

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

}  // namespace

std::vector<std::string_view> number_tokens(std::string_view payload) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0, len = 0;  // len == 0: no token open
  // While a run is open, trailing spaces and hyphens are counted into len; they are trimmed here
  // so every token ends on a digit. Example: "12 34- x" gives the token "12 34".
  auto close = [&] {
    std::string_view token = payload.substr(start, len);
    while (!token.empty() && (token.back() == ' ' || token.back() == '-')) token.remove_suffix(1);
    if (!token.empty()) tokens.push_back(token);
    len = 0;
  };
  for (std::size_t i = 0; i < payload.size(); ++i) {
    char c = payload[i];
    if (is_digit(c)) {
      if (len == 0) start = i;
      ++len;
    } else if ((c == ' ' || c == '-') && len > 0) {
      ++len;
    } else if (len > 0) {
      close();
    }
  }
  // Closes a run that reaches the end of the payload.
  if (len > 0) close();
  return tokens;
}

bool luhn_valid(std::string_view digits) {
  unsigned sum = 0;
  std::size_t position = 0;
  // Every second digit from the right is doubled and, above 9, reduced by 9. Example: "18" gives 8
  // + 2 = 10, which is valid. An empty string sums to 0 and passes.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++position) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (position % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

bool verhoeff_valid(std::string_view digits) {
  std::uint8_t c = 0;
  std::size_t position = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++position)
    c = kVerhoeffD[c][kVerhoeffP[position % 8][*it - '0']];
  return c == 0;
}

bool is_ssn_format(std::string_view token) {
  // Positions 3 and 6 must be hyphens, so a token written with spaces, such as "123 45 6789",
  // fails here.
  if (token.size() != 11 || token[3] != '-' || token[6] != '-') return false;
  std::string_view area = token.substr(0, 3), group = token.substr(4, 2), serial = token.substr(7, 4);
  if (!all_digits(area) || !all_digits(group) || !all_digits(serial)) return false;
  // A group made only of zeros is refused, for example "000-12-3456".
  return area != "000" && group != "00" && serial != "0000";
}

std::optional<std::string_view> find_personal_data(std::string_view payload) {
  // Reused across tokens so it is not reallocated each time.
  std::string digits;
  for (std::string_view token : number_tokens(payload)) {
    // The SSN test runs on the raw token, before separators are dropped, because it needs the
    // hyphens.
    if (is_ssn_format(token)) return kSsnLabel;
    digits.clear();
    for (char c : token)
      if (is_digit(c)) digits += c;
    // Twelve digits are tried only as Aadhaar: a twelve-digit token that starts with 0 or 1, or
    // fails Verhoeff, is not tried as a card.
    if (digits.size() == 12) {
      if (digits[0] >= '2' && verhoeff_valid(digits)) return kAadhaarLabel;
    } else if (digits.size() >= 13 && digits.size() <= 19) {
      // A run of 13 to 19 digits is tested as a card. All zeros would pass Luhn with a sum of 0,
      // so it is excluded first.
      if (digits.find_first_not_of('0') != std::string::npos && luhn_valid(digits)) return kCardLabel;
    }
  }
  return std::nullopt;
}

}  // namespace tolvex::policy
