// Feeds arbitrary bytes to the tokenizer.json loader; whatever loads must
// encode and decode a small mixed text without failing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "llm/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto tok = tolvex::llm::Tokenizer::from_json(text);
  if (tok) {
    auto ids = tok->encode("Hello, world! 123 \xE4\xBD\xA0\xE5\xA5\xBD <|begin_of_text|>", true, true);
    (void)tok->decode(ids, false);
  }
  return 0;
}
