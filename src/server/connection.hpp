// The per-connection task: reads one HTTP/1.1 request, answers a preflight
// itself, runs the route table for everything else, writes the one reply and
// closes. Every failure ends only this connection; nothing is returned. A
// request whose handling fails (an exception: memory or a thread that cannot
// be had, a library's error) before any byte of its reply is written still
// gets a status line: 503 "Server busy with other replies; retry later" for
// memory (as the reply budget's 503), else 500 {"error": "Request failed:
// {what}", "success": false}; a reply the fault cuts part way ends with a
// reset.
//
// Limits: the head is read in reads of 4,096 bytes, each under
// limits.read_timeout (15 s), the whole head within limits.head_deadline (15 s)
// of its first byte; a head without terminator past 65,536 bytes is dropped
// without a reply; a body announced above 16 MiB gets the fixed 413 text. The
// body is the bytes of the announced length (bytes after them are not part of
// it and are never read as such; without an announced length, what came with
// the head). Body bytes take their room in the context's body budget as they
// arrive, the oldest body first when they have to wait (a body keeps its place
// in the budget's order from its head to its reply), and the body's buffer
// grows with that room, never more than kBodyGrowthStep ahead of it, whatever
// the length announced; after its first
// limits.body_window every body_window must bring at least
// limits.body_window_bytes (a sliding window: bytes sent early buy no idle
// time; waits for room do not count), else its reading ends as at a read
// time-out (the request goes on with what has arrived). A non-empty body then
// takes room for what parsing it may build from the context's parse budget
// (413 when that alone is more than the whole budget). A body's waits for room
// in both budgets count together: once they reach limits.read_timeout in all,
// it gets the fixed 503 text and its room is given back. A body waiting for
// more room while it holds some is also told to give it back when an older
// body cannot fit for lack of the room that waiting bodies hold (the youngest
// of them give way first, see server/budget.hpp): it gets the same 503 at
// once, and the older body goes on. Once the handler has
// built the reply, the request's room and its handler slot are given back: a
// reply being sent holds only what it carries (a reply that grows with a
// table shares a text held in the reply budget, server/reply_budget.hpp,
// and is that text's reader there while it is written: a reader the budget
// cuts has its connection reset at once). A file is sent as a range of the
// open file, never copied whole. After a reply sent whole, the close shuts
// the sending side down and briefly drains what the client still sends, so
// the reply is not lost to a reset; one cut short (by the budget, its write's
// time-out or a file that came up short) ends with a reset, never a clean end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>

#include "server/routes.hpp"

namespace tolvex::server {

// `handler_slots` (when given) caps the requests being handled at once: a
// request read whole waits for a slot before its handler runs.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                              std::filesystem::path dist_dir, std::shared_ptr<ServerContext> context,
                                              std::shared_ptr<AsyncBudget> handler_slots = nullptr);

// The same task over a socket its caller keeps until the task ends (the task
// closes it). A task that cannot be made (no memory for it) throws where it is
// called and leaves the socket with the caller, which can still answer it.
boost::asio::awaitable<void> serve_connection_on(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::ip::tcp::endpoint peer, std::filesystem::path dist_dir,
                                                 std::shared_ptr<ServerContext> context,
                                                 std::shared_ptr<AsyncBudget> handler_slots = nullptr);

// Answers, on descriptor `fd`, a connection that no task could be made for
// for lack of memory: 503 "Server busy with other replies; retry later" (made
// at start), written at once, then the sending side shut (a reset when it did
// not go out whole). Takes no memory; the caller closes `fd`.
void answer_without_task(int fd) noexcept;

}  // namespace tolvex::server
