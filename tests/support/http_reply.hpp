// One HTTP reply as the tests read it: the status, the body as text and as
// JSON, and the whole reply for failure messages. Built from the bytes of a
// reply, whether the server's dispatch made them in-process (api_node.hpp) or
// they came over a socket (tests/integration).
#pragma once

#include <string>
#include <utility>

#include "common/json.hpp"

namespace tolvex::testing {

struct Reply {
  int status = 0;    // 0: no HTTP reply (refused, closed early)
  json::Value body;  // null unless the body is JSON
  std::string text;  // the body
  std::string raw;   // head and body as received

  // The "error" field, or a note with the whole reply for a failure message.
  std::string error() const {
    const auto* e = body.get_string("error");
    return e ? *e : "<no error> " + raw;
  }

  static Reply parse(std::string bytes) {
    Reply out;
    out.raw = std::move(bytes);
    if (out.raw.size() >= 12 && out.raw.starts_with("HTTP/1.1 ")) out.status = std::stoi(out.raw.substr(9, 3));
    if (auto at = out.raw.find("\r\n\r\n"); at != std::string::npos) {
      out.text = out.raw.substr(at + 4);
      if (auto v = json::parse(out.text)) out.body = std::move(*v);
    }
    return out;
  }
};

}  // namespace tolvex::testing
