// A reply's bytes as a connection sends them: the head, then the body or the
// file range read from its descriptor (a file that ends early gives fewer
// bytes, as the stream does). Calls the range's on_sent as the connection does.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "server/http_types.hpp"
#include "server/response.hpp"

namespace tolvex::testing {

inline std::string streamed_reply_bytes(const server::Response& response) {
  std::string bytes = server::reply_bytes(response);
  if (response.file) {
    const server::FileRange& range = *response.file;
    std::string body(range.length, '\0');
    const ssize_t n = ::pread(range.file->get(), body.data(), body.size(), static_cast<off_t>(range.offset));
    body.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    if (range.on_sent) range.on_sent(body.size());
    bytes += body;
  }
  return bytes;
}

}  // namespace tolvex::testing
