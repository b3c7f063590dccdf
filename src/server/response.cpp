/*
 * Builds HTTP replies as Response values and writes their bytes to the wire. JSON replies are
 * serialized into a per-thread buffer and carry the API CORS fields ahead of Content-Length. Error
 * replies are JSON objects with success false; the 503 kind adds a Retry-After of one second and a
 * cause. bytes_response and file_response carry a raw body or a whole regular file with only the
 * any-origin field. append_reply_head writes the status line and header fields in a fixed order
 * ending with Connection: close, and reply_bytes appends the body pieces after that head.
 */
#include "server/response.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "common/json_writer.hpp"
#include "server/reply_budget.hpp"

namespace tolvex::server {

namespace {

// An unlisted code gives an empty phrase, so its status line ends in the number and a space.
std::string_view reason_phrase(std::uint16_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Both tables have static storage, so the spans over them stay valid inside any Response, however
// long it lives.
constexpr HeaderField kApiCors[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
};
constexpr HeaderField kAnyOrigin[] = {{"Access-Control-Allow-Origin", "*"}};

}  // namespace

const std::span<const HeaderField> kApiCorsFields = kApiCors;
const std::span<const HeaderField> kAnyOriginFields = kAnyOrigin;

// 404 gives "404 Not Found"; an unlisted code gives the number and a trailing space.
std::string status_text(std::uint16_t status) { return fmt::format("{} {}", status, reason_phrase(status)); }

Response json_response(std::uint16_t status, const json::Value& body) {
  // The text is written into this thread's scratch buffer, whose memory is
  // kept for the next reply unless it grew big (a ledger sync).
  constexpr std::size_t kKeptScratch = 64 * 1024;
  // The buffer is moved into the writer and taken back only after the reply has been built from
  // its text, so the thread's next call reuses its capacity; one grown past 64 KiB is dropped
  // instead, freeing that memory.
  thread_local std::string scratch;
  json::Writer w(false, std::move(scratch));
  w.value(body);
  Response r = json_text_response(status, w.text());
  scratch = w.take();
  if (scratch.capacity() > kKeptScratch) scratch = std::string();
  return r;
}

Response json_text_response(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // These fields are written before Content-Length, whereas `fields` are written after it.
  r.fields_before_length = kApiCorsFields;
  r.body = std::move(body);
  return r;
}

Response error_response(std::uint16_t status, std::string_view message) {
  json::Value body = json::Value::object();
  body["success"] = false;
  body["error"] = message;
  return json_response(status, body);
}

namespace {
// A 503 of this node's own, short of `cause`: its error text is `message`.
Response retry_response(std::string_view message, std::string_view cause) {
  Response r = error_response(503, message);
  // Tells the client to retry after one second.
  r.retry_after = "1";
  r.retry_cause = cause;
  return r;
}
}  // namespace

Response reply_budget_busy_response() { return retry_response(kReplyBudgetBusyMessage, kReplyBudgetBusyCause); }

Response own_shortage_response(std::string_view cause) {
  return retry_response(fmt::format("{}; retry later", cause), cause);
}

// A reply of any status invites a retry once it carries Retry-After.
bool invites_retry(const Response& reply) { return reply.status == 503 || !reply.retry_after.empty(); }

Response may_stand_at_seed_response(std::string_view cause) {
  // kMayStandAtSeedMessage is the format string, with `cause` filling its placeholder.
  return error_response(504, fmt::format(kMayStandAtSeedMessage, cause));
}

// No status is set here, so the reply keeps Response's default status.
Response bytes_response(std::string_view content_type, std::string body) {
  Response r;
  r.content_type = content_type;
  r.fields = kAnyOriginFields;
  r.body = std::move(body);
  return r;
}

std::optional<Response> file_response(std::string_view content_type, common::UniqueFd file) {
  struct stat st {};
  // An invalid descriptor, a failed fstat or anything but a regular file (a directory, pipe or
  // socket) gives nothing, so the length always comes from the size of a regular file.
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Reads of it block (as reads of a regular file do anyway) even when it was
  // opened O_NONBLOCK, so a stream never mistakes a slow disk for a full socket.
  const int flags = ::fcntl(file.get(), F_GETFL);
  // When the flags cannot be read (-1), the descriptor is left as it is.
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  Response r;
  r.content_type = content_type;
  r.fields = kAnyOriginFields;
  // The range covers the whole file as sized at fstat; the descriptor sits behind a shared_ptr, so
  // copies of the Response share the same open file.
  r.file =
      FileRange{std::make_shared<common::UniqueFd>(std::move(file)), 0, static_cast<std::uint64_t>(st.st_size), {}};
  return r;
}

Response file_open_failed_response(std::string_view what, int error_number) {
  // For ENOENT the text reads "<what> could not be opened: No such file or directory".
  return error_response(500,
                        fmt::format("{} could not be opened: {}", what, std::generic_category().message(error_number)));
}

namespace {

template <class Buffer>
void append_text(Buffer& out, std::string_view text) {
  // The pointer-pair append is accepted both by std::string and by fmt::memory_buffer, the two
  // buffers this template is instantiated for.
  out.append(text.data(), text.data() + text.size());
}

template <class Buffer>
void append_field(Buffer& out, std::string_view name, std::string_view value) {
  append_text(out, name);
  append_text(out, ": ");
  append_text(out, value);
  append_text(out, "\r\n");
}

}  // namespace

template <class Buffer>
void append_reply_head(Buffer& out, const Response& reply) {
  // 24 bytes hold any uint64 in decimal (at most 20 digits); the buffer is reused for the status
  // and then the length.
  char number[24];
  append_text(out, "HTTP/1.1 ");
  append_text(out, std::string_view(number, std::to_chars(number, number + sizeof number, reply.status).ptr));
  append_text(out, " ");
  append_text(out, reason_phrase(reply.status));
  append_text(out, "\r\n");
  if (!reply.content_type.empty()) append_field(out, "Content-Type", reply.content_type);
  for (const auto& f : reply.fields_before_length) append_field(out, f.name, f.value);
  // A file reply announces its range length; otherwise the announced length comes from
  // body_size().
  const std::uint64_t length = reply.file ? reply.file->length : reply.body_size();
  append_field(out, "Content-Length",
               std::string_view(number, std::to_chars(number, number + sizeof number, length).ptr));
  // Content-Disposition is written only when an attachment name is set.
  if (!reply.attachment_name.empty()) {
    append_text(out, "Content-Disposition: attachment; filename=\"");
    append_text(out, reply.attachment_name);
    append_text(out, "\"\r\n");
  }
  for (const auto& f : reply.fields) append_field(out, f.name, f.value);
  if (!reply.retry_after.empty()) append_field(out, "Retry-After", reply.retry_after);
  // Every reply ends its connection, and the blank line closes the head.
  append_text(out, "Connection: close\r\n\r\n");
}

// Explicit instantiations keep the template's definition in this file for both buffer types.
template void append_reply_head(std::string&, const Response&);
template void append_reply_head(fmt::memory_buffer&, const Response&);

std::string reply_bytes(const Response& reply) {
  std::string out;
  // The 256 bytes are headroom for the head, so the body appends usually need no regrowth.
  out.reserve(256 + reply.body_size());
  append_reply_head(out, reply);
  // The body goes out as its own text, then the shared text's bytes when there is one, then the
  // tail, in that order.
  out += reply.body;
  if (reply.shared_body) out += reply.shared_body->bytes();
  out += reply.body_tail;
  return out;
}

}  // namespace tolvex::server
