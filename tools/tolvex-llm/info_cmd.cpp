/*
 * Implements the info sub-command: opens one GGUF file and prints its header figures, then every
 * metadata entry with its value type and display text, then a tensor table. The table shows each
 * tensor's type, dims, offset and byte size, followed by the summed element count. The static
 * Command below registers it at start-up.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "command.hpp"
#include "llm/gguf.hpp"

namespace {

int run_info(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: tolvex-llm info FILE\n");
    return 2;
  }
  auto f = tolvex::llm::GgufFile::open(args[0]);
  if (!f) {
    fmt::print(stderr, "{}: {}\n", args[0], f.error().message());
    return 1;
  }
  fmt::print("GGUF version {}, alignment {}, {} metadata entries, {} tensors, data at offset {}\n", f->version(),
             f->alignment(), f->metadata().size(), f->tensors().size(), f->data_offset());
  for (const auto& [k, v] : f->metadata())
    fmt::print("  {:<48} {:<4} {}\n", k, tolvex::llm::value_type_name(v.type), v.display());
  std::uint64_t total = 0;
  fmt::print("{:<40} {:<8} {:<24} {:>14} {:>12}\n", "tensor", "type", "dims", "offset", "bytes");
  for (const auto& t : f->tensors()) {
    // type_info may give no entry for a tensor type, and the table then shows "?".
    auto ti = tolvex::llm::type_info(t.type);
    fmt::print("{:<40} {:<8} {:<24} {:>14} {:>12}\n", t.name, ti ? ti->name : "?",
               fmt::format("[{}]", fmt::join(t.dims, ", ")), t.offset, t.n_bytes);
    // Elements are counted, not bytes, so quantised tensors still add their full parameter count.
    total += t.n_elements;
  }
  fmt::print("{} parameters\n", total);
  return 0;
}

tolvex::tool::Command cmd("info", "FILE", run_info);

}  // namespace
