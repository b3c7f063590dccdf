// The node's outgoing HTTP/1.1 client: one hand-built request per fresh TCP
// connection, "Connection: close", the reply read until the peer closes.
//
// A host name is looked up on the name look-up threads start_name_lookups
// made (the node makes them at start); a program that never made them looks
// names up on Asio's resolver thread, made by Asio at the first look-up.
//
// Every step has a limit: resolving and connecting share the connect time-out,
// writing the request gets the same time-out again, and reading the whole reply
// is bounded by the reply time-out, counted from the first read. The reply is
// read straight into a buffer that grows as needed up to `reply_cap` bytes; a
// longer reply is a failed read. A read error after some bytes (a reset instead of a
// clean close) keeps the bytes read so far.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvex::common {

// Makes the threads host names are looked up on (once per process; later
// calls find them made). The error is the system's reason they could not be.
std::expected<void, std::error_code> start_name_lookups(std::size_t threads);

enum class HttpClientError : std::uint8_t {
  Connect,  // resolution, connect error or connect time-out
  // Nothing went out: this node had no descriptor (or memory) free to look
  // the name up or open the connection, so whether the peer is there is not
  // known (common::is_own_shortage).
  OwnShortage,
  Write,     // write error or write time-out
  Timeout,   // the reply did not end within the reply time-out
  TooLarge,  // the reply passed reply_cap
  Reset,     // the connection was reset before a byte of the reply (the request went out whole)
  NoMemory,  // part of the reply came, but there was no memory for the rest
  // The request went out whole, but there was no memory to read its reply
  // before a byte of it had been read.
  NoMemoryBeforeReply,
  // The request reached this node's own server: the name it was sent to
  // leads back here (see seed/own_requests.hpp). Never from http_exchange.
  BackToSelf,
};
std::string_view to_string(HttpClientError e);

// What a failed exchange says of its request and of the reply: the one
// reading of HttpClientError that every caller goes by (which port a road
// asks next, whether a request came back to this node).
struct HttpClientErrorMeaning {
  enum class Request : std::uint8_t {
    NotDelivered,  // it reached no other party: nothing went out, or it came back to this node
    MaybePart,     // the write failed: some of it may have gone out, or none
    Whole,         // it went out whole
  };
  enum class Reply : std::uint8_t {
    NotAsked,    // none can come: the request was not delivered
    Cut,         // the exchange ended before a byte of a reply (a reset, or a write that failed)
    Unfinished,  // the wait ended before the reply did (its time, or memory): none, or part, was read
    Came,        // at least one byte of a reply was read
  };
  Request request;
  Reply reply;
  friend bool operator==(const HttpClientErrorMeaning&, const HttpClientErrorMeaning&) = default;
};
constexpr HttpClientErrorMeaning meaning_of(HttpClientError e) {
  using Request = HttpClientErrorMeaning::Request;
  using Reply = HttpClientErrorMeaning::Reply;
  switch (e) {
    case HttpClientError::Connect: return {Request::NotDelivered, Reply::NotAsked};
    case HttpClientError::BackToSelf: return {Request::NotDelivered, Reply::NotAsked};
    case HttpClientError::OwnShortage: return {Request::NotDelivered, Reply::NotAsked};
    case HttpClientError::Write: return {Request::MaybePart, Reply::Cut};
    case HttpClientError::Reset: return {Request::Whole, Reply::Cut};
    case HttpClientError::Timeout: return {Request::Whole, Reply::Unfinished};
    case HttpClientError::NoMemoryBeforeReply: return {Request::Whole, Reply::Unfinished};
    case HttpClientError::TooLarge: return {Request::Whole, Reply::Came};
    case HttpClientError::NoMemory: return {Request::Whole, Reply::Came};
  }
  return {Request::MaybePart, Reply::Unfinished};  // none other: what is known least
}

struct HttpExchangeOptions {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds reply_timeout{6000};
  std::size_t reply_cap = std::size_t{1} << 20;
  std::size_t initial_capacity = 16384;  // not a limit
  // When set, the reader is woken only once this many reply bytes wait (or the
  // peer has closed): fewer, larger reads for a large reply.
  std::size_t read_low_water = 0;
};

// Reply caps the exchanges use.
inline constexpr std::size_t kLedgerReplyCap = std::size_t{256} << 20;  // ledger sync and relay
inline constexpr std::size_t kForwardReplyCap = std::size_t{32} << 20;  // job forward and push
inline constexpr std::size_t kDefaultReplyCap = std::size_t{1} << 20;

// "<METHOD> <path> HTTP/1.1\r\nHost: <host>\r\n" then, only with a body,
// "Content-Type: application/json\r\nContent-Length: <n>\r\n", then
// "Connection: close\r\n\r\n" and the body.
std::string build_http_request(std::string_view method, std::string_view host, std::string_view path,
                               std::optional<std::string_view> body);

// Sends `request` (bytes as given) to host:port on a fresh connection and
// returns every byte of the reply. Runs on a strand of its own over the
// calling coroutine's executor, so any executor will do, one that several
// threads run included.
boost::asio::awaitable<std::expected<std::string, HttpClientError>> http_exchange(std::string host, std::uint16_t port,
                                                                                  std::string request,
                                                                                  HttpExchangeOptions options);
// The same, reading the reply into `into`'s storage (its contents are dropped,
// its capacity kept): a caller that fetches many large replies hands each
// finished buffer back in, so the pages under it are not mapped afresh.
boost::asio::awaitable<std::expected<std::string, HttpClientError>> http_exchange(std::string host, std::uint16_t port,
                                                                                  std::string request,
                                                                                  HttpExchangeOptions options,
                                                                                  std::string into);

// A reply split at its first "\r\n\r\n", decoded as UTF-8 with U+FFFD for
// invalid sequences. Nothing when there is no blank line.
struct HttpReply {
  std::string head;  // status line and headers, without the blank line
  std::string body;
};
std::optional<HttpReply> split_http_reply(std::string_view raw);
// Only the body of the same split, without copying it when it is valid UTF-8
// (then the view points into `raw`; otherwise into `scratch`, which then holds
// the decoded body). For replies as large as a whole ledger.
std::optional<std::string_view> http_reply_body(std::string_view raw, std::string& scratch);

// The status code of a reply text: the first line (a trailing "\r" removed),
// split at runs of white space, second piece, read as an unsigned 16-bit decimal
// with one optional leading "+". Nothing when any of that is missing.
std::optional<std::uint16_t> parse_status_code(std::string_view reply_text);

// The value (white space around it trimmed) of the first field of `head` (a
// request or status line and the field lines) named `name`, in any letter case.
std::optional<std::string_view> head_field(std::string_view head, std::string_view name);

}  // namespace tolvex::common
