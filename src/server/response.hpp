// Reply builders and the one place replies become bytes. Every JSON reply
// carries the three CORS headers and "Connection: close"; the body is the
// compact JSON text with object keys in ascending byte order.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/posix_fd.hpp"
#include "server/http_types.hpp"

namespace tolvex::server {

// The fixed texts the connection task writes itself.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kPayloadTooLargeReply =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\nPayload exceeds 16MB ceiling";
// A body that waited a read time-out in all for room in the body and parse budgets.
inline constexpr std::string_view kBodyBudgetBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
    "Server busy with other uploads; retry later";
// A body whose parsed form could take more than the whole parse budget.
inline constexpr std::string_view kParsedBodyTooLargeReply =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\nPayload too costly to parse";
inline constexpr std::string_view kPreflightReply =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The three CORS fields of every JSON reply (before Content-Length).
extern const std::span<const HeaderField> kApiCorsFields;
// "Access-Control-Allow-Origin: *" alone (files, after Content-Length).
extern const std::span<const HeaderField> kAnyOriginFields;

// "200 OK", "403 Forbidden", ...: the code and its standard reason phrase (the
// code and a blank alone for a code without one).
std::string status_text(std::uint16_t status);

Response json_response(std::uint16_t status, const json::Value& body);
// The same reply for a body already written as JSON text (byte for byte what
// json_response gives for the value that text is the dump of).
Response json_text_response(std::uint16_t status, std::string body);
// {"error": message, "success": false} under `status`.
Response error_response(std::uint16_t status, std::string_view message);

// 503 with {"error": kReplyBudgetBusyMessage, "success": false} and
// "Retry-After: 1": a reply made for one request found no room in the
// server's reply budget (or no turn to be built) within its wait.
inline constexpr std::string_view kReplyBudgetBusyMessage = "Server busy with other replies; retry later";
inline constexpr std::string_view kReplyBudgetBusyCause = "Server busy with other replies";
static_assert(kReplyBudgetBusyMessage.starts_with(kReplyBudgetBusyCause));
Response reply_budget_busy_response();

// 503 with {"error": "{cause}; retry later", "success": false} and
// "Retry-After: 1": what a request needed failed for the node's own shortage
// (no descriptor, memory or thread free), not for anything the caller sent,
// and nothing of it stands: the same request may succeed when tried again.
Response own_shortage_response(std::string_view cause);

// Whether `reply` asks its caller to send the same request again (a 503, or
// a Retry-After field): which says that nothing of the request stands.
bool invites_retry(const Response& reply);

// 504 with {"error": kMayStandAtSeedMessage with `cause`, "success": false}
// and no Retry-After: a change relayed to the seed got no answer in time, but
// may have been received there, and this node could not make it itself for
// its own shortage (`cause`). Not to be sent again before the caller has
// looked whether it stands.
inline constexpr std::string_view kMayStandAtSeedMessage =
    "The seed did not answer in time and this node could not make the change ({}): it may stand at the seed; "
    "look before sending it again";
Response may_stand_at_seed_response(std::string_view cause);

// The body of a 200 for a change that stands (a relayed change its seed
// answered 200, a job that ran and was paid) whose own answer there was no
// memory to read or make: made before the change, it tells the caller the
// change was made, so that it does not make it again.
inline constexpr std::string_view kAppliedBody = R"({"success":true})";

// The start of the error text of a 500 a request gets when its handling
// failed (an exception escaped its handler): "Request failed: {what}".
inline constexpr std::string_view kRequestFailedMessage = "Request failed";

// A 200 reply of raw bytes with "Access-Control-Allow-Origin: *" only (files).
// `content_type` must be static text.
Response bytes_response(std::string_view content_type, std::string body);
// The same reply streaming the whole of the open file `file` (a file range, no
// copy in memory; its reads made blocking); nothing when it is not a regular
// file. Stats the file: call it off the event loops.
std::optional<Response> file_response(std::string_view content_type, common::UniqueFd file);

// 500 with {"error": "{what} could not be opened: {reason}", "success":
// false}: a file that exists could not be opened (`error_number` is open's
// errno: no descriptors left, no permission, ...).
Response file_open_failed_response(std::string_view what, int error_number);

// Appends the reply's head (status line to the blank line) to `out`.
template <class Buffer>
void append_reply_head(Buffer& out, const Response& reply);
// The head followed by the body: the whole reply unless it streams a file.
std::string reply_bytes(const Response& reply);

}  // namespace tolvex::server
