// Feeds arbitrary bytes to the request reader's pure pieces: head end, content
// length, request line, query and body handling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvex::server;
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  for (std::size_t scanned : {std::size_t{0}, size / 2}) {
    auto end = find_head_end(buffer, scanned);
    if (!end) continue;
    (void)announced_content_length(buffer.substr(0, end->head_size));
    (void)parse_request(buffer, *end, PeerAddress{"127.0.0.1", 4040});
  }
  return 0;
}
