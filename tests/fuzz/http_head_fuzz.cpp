// Feeds arbitrary bytes to the request reader's pure pieces: head end, content
// length, request line, query and body handling, and the head fields read
// before the body (the request id) and after it (the relay mark).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/fields.hpp"
#include "server/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvex::server;
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  for (std::size_t scanned : {std::size_t{0}, size / 2}) {
    auto end = find_head_end(buffer, scanned);
    if (!end) continue;
    (void)announced_content_length(buffer.substr(0, end->head_size));
    (void)head_field(buffer.substr(0, end->head_size), "X-Tolvex-Request-Id");
    auto request = parse_request(buffer, *end, PeerAddress{"127.0.0.1", 4040});
    (void)is_relayed(request);
  }
  return 0;
}
