#include "engine/image_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvex::engine {
namespace {

TEST(ImageRequest, DefaultSubjectText) {
  EXPECT_EQ(kDefaultImageSubject.size(), 142u);
  EXPECT_TRUE(kDefaultImageSubject.starts_with("A futuristic sovereign AI neural core"));
  EXPECT_TRUE(kDefaultImageSubject.ends_with("cinematic lighting, 8k resolution"));
}

TEST(ImageRequest, Subjects) {
  const std::string def(kDefaultImageSubject);
  struct Case {
    std::string prompt;
    std::optional<std::string> subject;
  };
  const Case cases[] = {
      // Generic requests, compared after the trailing "!,.;?" and white space are dropped.
      {"Can you draw?", def},
      {"create an image", def},
      {"  Can you create images too!?! ", def},
      {"can you paint;,", def},
      {"MAKE AN IMAGE.", def},
      {"can  you draw", std::nullopt},
      {"can you draw me a cat", std::nullopt},
      // Request prefixes, in table order; the rest keeps the prompt's case.
      {"Draw a red fox!", "red fox"},
      {"DRAW A Red Fox", "Red Fox"},
      {"draw an owl", "owl"},
      {"Draw a picture of a cat", "a cat"},
      {"paint a picture of the sea...", "the sea"},
      {"photo of a dog, please.", "a dog, please"},
      {"\u3000draw a cat\u3000", "cat"},
      {"draw a cat\nand a dog", "cat\nand a dog"},
      // Only trailing "!", "." and "?" go, and only up to the first white space from the end.
      {"draw a cat?! .", "cat?!"},
      // An empty rest moves on to the next prefix: "draw a " leaves "?", then "draw " leaves "a ?".
      {"draw a ?", "a"},
      {"draw", std::nullopt},
      {"drawing a conclusion", std::nullopt},
      {"image of ?!", std::nullopt},
      {"make an image of", std::nullopt},
      // Embedded phrases, in phrase order rather than position order.
      {"Please create an image of a quiet harbour...", "a quiet harbour"},
      {"Please Generate A Photo Of Mount Fuji.", "Mount Fuji"},
      {"please make an image of x and create an image of y", "y"},
      {"ok, generate an image of a cat then create an image of ?", "a cat then create an image of"},
      // A character whose lower-case form is longer ("İ" -> "i̇") still cuts the rest at the right place.
      {"İİİstanbul: create an image of a Bridge", "a Bridge"},
      {"ÀÉÎ DRAW: Paint a picture of Ünïcode", std::nullopt},
      {"ẞ create an image of Straße!", "Straße"},
      {"what is 2+2", std::nullopt},
      {"", std::nullopt},
      {"\xff draw a cat", std::nullopt},
      {"\xff create a photo of \xfe cat", "\xfe cat"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_image_subject(c.prompt), c.subject) << "prompt: " << c.prompt;
  }
}

}  // namespace
}  // namespace tolvex::engine
