// The request every route handler is given, the reply it returns and the
// handler signature. Free of socket types so handlers and tests stay light.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvex::server {

// The TCP peer: its address in the usual text form (dotted IPv4, or IPv6 text
// without brackets) and its port.
struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
};

using QueryMap = std::unordered_map<std::string, std::string>;

// One request as read from the connection. Header fields are not parsed into a
// table: consumers search `head` (its lower-cased copy for names).
struct ParsedRequest {
  std::string method;  // "GET" when the request line has none; case-sensitive
  std::string target;  // "/" when the request line has none
  std::string path;    // target before its first "?", unchanged (no decoding)
  QueryMap query;      // from the target after its first "?"
  std::string head;    // head text without the terminator, UTF-8 (U+FFFD for invalid bytes)
  std::string body;    // valid UTF-8 body, leading U+FEFF and surrounding white space removed; else empty
  PeerAddress peer;
};

// Writes reply bytes for a handler that streams its reply. write() returns false
// once the connection failed; the handler should then stop.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
};

// A complete reply (status line, headers, blank line, body), or, when `stream`
// is set, a reply that the handler writes itself (large file downloads).
struct Response {
  std::string bytes;
  std::function<boost::asio::awaitable<void>(ReplyStream&)> stream;
};

struct ServerContext;

// What a handler gets besides the request: the server's context (the node's
// hooks) and the dashboard directory.
struct RequestContext {
  std::shared_ptr<ServerContext> server;
  std::filesystem::path web_root;
};

using RouteHandler = std::function<boost::asio::awaitable<Response>(const ParsedRequest&, RequestContext&)>;

}  // namespace tolvex::server
