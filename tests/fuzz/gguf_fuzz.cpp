// libFuzzer target: the GGUF reader and the model loader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "llm/gguf.hpp"
#include "llm/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = tolvex::llm::GgufFile::parse(std::span(data, size));
  if (!f) return 0;
  // Summing each metadata text size and each tensor's first and last byte makes every key, value
  // and tensor's byte range be read.
  std::size_t sink = 0;
  for (const auto& [k, v] : f->metadata()) sink += k.size() + v.display().size();
  for (const auto& t : f->tensors())
    if (t.n_bytes) sink += t.data[0] + t.data[t.n_bytes - 1];
  auto m = tolvex::llm::Model::load(std::move(*f), {.context_length = 4, .copy_weights = false});
  // The result depends on sink and on the load, so neither can be dropped as unused.
  return sink == 1 && m ? 1 : 0;
}
