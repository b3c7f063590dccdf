// The request every route handler is given, the typed reply it returns and
// the handler signature. Free of socket types so handlers and tests stay light.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/posix_fd.hpp"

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

// One field of a reply head ("Name: value"). Both texts are static: the
// reply kinds name their fields in constant tables.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A byte range of an open file, sent as a reply's body straight from the
// descriptor into the socket (never held in memory). A read that fails or
// comes up short (the file shrank) ends the stream early. `on_sent`, when set,
// is told the bytes written whole once streaming ends.
struct FileRange {
  std::shared_ptr<common::UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::function<void(std::uint64_t)> on_sent;
};

// The reply a handler returns; only the server turns it into bytes. The head
// is, in this order: the status line, Content-Type (when set),
// `fields_before_length`, Content-Length (of the body, or of `file`'s range),
// Content-Disposition naming `attachment_name` (when set), `fields`, then
// "Connection: close" and the blank line.
//
// The body is `body`, then `shared_body` (when set), then `body_tail`. A
// shared body is an immutable text held in the server's reply budget
// (server/reply_budget.hpp) that every reply of one version of a large table
// sends at once: each reply holds a reference, never a copy, and a short text
// of its own around it (its time stamp, say).
class HeldText;
std::uint64_t held_text_size(const HeldText& text);

struct Response {
  std::uint16_t status = 200;
  std::string_view content_type;  // static text
  std::span<const HeaderField> fields_before_length;
  std::string attachment_name;
  std::span<const HeaderField> fields;
  std::string body;
  std::shared_ptr<const HeldText> shared_body;
  std::string body_tail;
  std::optional<FileRange> file;  // the body, when set
  // On a reply that asks its caller to send the same request again: the value
  // of its "Retry-After" field, written after `fields`. Empty on any other.
  std::string retry_after;
  // On such a reply of this node's own: what it was short of, as its error
  // text names it before "; retry later".
  std::string retry_cause;

  std::uint64_t shared_body_size() const { return shared_body ? held_text_size(*shared_body) : 0; }
  // Bytes of the body held in memory (file ranges are streamed).
  std::uint64_t body_size() const {
    return body.size() + shared_body_size() + body_tail.size();
  }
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
