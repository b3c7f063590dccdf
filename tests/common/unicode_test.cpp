#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::common {
namespace {

// Valid and invalid sequences at every place around the runs of plain ASCII
// the check skips a word at a time, against the character-by-character
// decoding of utf8_lossy (which changes exactly the invalid texts).
TEST(Utf8, ValidityAtEveryPlaceInAndAroundAsciiRuns) {
  const std::string sequences[] = {
      "",                  // ASCII only
      "\xC3\xA9",          // two bytes
      "\xE2\x82\xAC",      // three
      "\xF0\x9F\x98\x80",  // four
      "\x80",              // a continuation byte alone
      "\xE2\x82",          // cut short
      "\xC0\xAF",          // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xFF",              // never in UTF-8
  };
  for (const auto& sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, '{');
        SCOPED_TRACE(testing::Message() << before << " + " << testing::PrintToString(sequence) << " + " << after);
        EXPECT_EQ(is_valid_utf8(text), utf8_lossy(text) == text);
      }
    }
  }
}

}  // namespace
}  // namespace tolvex::common
