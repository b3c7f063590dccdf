#include "server/connection.hpp"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/json_size.hpp"
#include "common/spare_buffer.hpp"
#include "common/thread.hpp"
#include "common/timed_io.hpp"
#include "server/body_progress.hpp"
#include "server/fields.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"

namespace tolvex::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// The socket is in non-blocking mode (set once per connection), so these try
// the call at once and wait, under a time-out, only when it would block: a
// request that has already arrived and a reply that fits the send buffer cost
// no timer and no trip through the event loop.

// Reads what is there, else waits up to `limit` for something to read. (The
// body is read through the event loop, so a fast big upload does not hold the
// loop's other connections up.)
asio::awaitable<common::TimedResult> read_now_or_within(tcp::socket& socket, asio::mutable_buffer buffer,
                                                        Clock::duration limit) {
  common::TimedResult r;
  r.bytes = socket.read_some(buffer, r.error);
  if (r.error != asio::error::would_block && r.error != asio::error::try_again) co_return r;
  co_return co_await common::read_some_within(socket, buffer, limit);
}

// Writes every byte of `parts`, in order (gathered writes while the send
// buffer takes them); each partial write must make progress within `limit`.
// `reader` (when given) is told the bytes written so far.
template <std::size_t N>
asio::awaitable<bool> write_fully(tcp::socket& socket, std::array<std::string_view, N> parts,
                                  std::chrono::milliseconds limit, ReplyBudget::Reader* reader = nullptr) {
  std::uint64_t total = 0;
  auto consume = [&](std::size_t n) {
    total += n;
    if (reader) reader->sent(total);
    for (auto& part : parts) {
      const std::size_t taken = std::min(n, part.size());
      part.remove_prefix(taken);
      n -= taken;
    }
  };
  auto written = [&] { return std::all_of(parts.begin(), parts.end(), [](auto p) { return p.empty(); }); };
  auto buffers = [&] {
    std::array<asio::const_buffer, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = asio::buffer(parts[i].data(), parts[i].size());
    return out;
  };
  boost::system::error_code ec;
  consume(socket.write_some(buffers(), ec));
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  while (!written()) {
    auto r =
        co_await common::run_timed(socket.get_executor(), socket.async_write_some(buffers(), asio::deferred), limit);
    if (!r.ok() || r.bytes == 0) co_return false;
    consume(r.bytes);
  }
  co_return true;
}

asio::awaitable<bool> write_fully(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds limit) {
  co_return co_await write_fully(socket, std::array<std::string_view, 1>{bytes}, limit);
}

// sendfile(2) has no MSG_NOSIGNAL: writing to a peer that has gone raises
// SIGPIPE, fatal unless the process ignores it (the node does; a test or tool
// using the server may not). So it is blocked around the call, and one the
// call raised (with EPIPE or with a short count) is taken back: the stream
// then just ends on the write error.
ssize_t sendfile_without_sigpipe(int out, int in, off_t* at, std::size_t count) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = ::sendfile(out, in, at, count);
  const int error = errno;
  sigset_t pending;
  if (!sigismember(&old, SIGPIPE) && (n < 0 || static_cast<std::size_t>(n) < count) && ::sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE)) {
    const timespec now{};
    ::sigtimedwait(&pipe, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

// Writes the head, then the file range straight from the descriptor into the
// socket (sendfile: no copy of it passes through this process). When the send
// buffer is full it waits for room, each wait bounded by `limit` as a write's
// progress is. A read that fails or comes up short (the file shrank) ends the
// stream early; `on_sent` is told the bytes the socket took (not called when
// the head could not be written). True when the whole range went out.
asio::awaitable<bool> send_file_range(tcp::socket& socket, std::string_view head, const FileRange& range,
                                      std::chrono::milliseconds limit) {
  // The most one sendfile call moves (Linux's own cap).
  constexpr std::uint64_t kMaxSendfile = 0x7ffff000;
  if (!co_await write_fully(socket, head, limit)) co_return false;
  std::uint64_t sent = 0;
  const int in = range.file ? range.file->get() : -1;
  while (sent < range.length) {
    off_t at = static_cast<off_t>(range.offset + sent);
    const auto want = static_cast<std::size_t>(std::min(range.length - sent, kMaxSendfile));
    const ssize_t n = sendfile_without_sigpipe(socket.native_handle(), in, &at, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      break;  // the end of the file came first
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await common::wait_within(socket, tcp::socket::wait_write, limit)) break;
    } else if (errno != EINTR) {
      break;
    }
  }
  if (range.on_sent) range.on_sent(sent);
  co_return sent == range.length;
}

// Ends the connection on `fd` with a reset, at once, from any thread: the
// client sees the connection reset (never a clean end after what it was
// sent), and a write waiting on the socket wakes with an error. The
// descriptor stays open for the loop that owns it. No FIN goes out first (as
// shutdown would send one, after the queued data): the connection is
// dissolved (connect to AF_UNSPEC, which resets an open TCP connection), and
// with linger 0 the close that follows sends a reset too should that fail.
void reset_connection(int fd) {
  const ::linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
}

// How far the reply to the request has gone, for a fault that ends the
// connection task: nothing of it written yet, being written, or sent whole.
enum class ReplyStage { None, Writing, Sent };

// The bytes of the 503 a request gets when memory cannot be had, made at
// start: under that fault there may be no memory to make them.
const std::string kMemoryFaultReply = reply_bytes(reply_budget_busy_response());

// Sends `bytes` on `fd` as far as the socket takes them without waiting
// (beyond what `flags` allow); whether all of them went.
bool send_now(int fd, std::string_view bytes, int flags) noexcept {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | flags);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  return sent == bytes.size();
}

// Answers a request whose handling failed (`fault`) before any byte of its
// reply was written: 503 "Server busy with other replies; retry later" when
// memory could not be had, else 500 {"error": "Request failed: {what}",
// "success": false}. Written at once and whole (a reply this short fits a
// fresh connection's send buffer), else the connection is reset. True when
// written whole.
bool answer_fault(tcp::socket& socket, const std::exception_ptr& fault) {
  std::string text;
  std::string_view bytes = kMemoryFaultReply;
  try {
    try {
      std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      text = reply_bytes(error_response(500, fmt::format("{}: {}", kRequestFailedMessage, e.what())));
      bytes = text;
    } catch (...) {
      text = reply_bytes(error_response(500, kRequestFailedMessage));
      bytes = text;
    }
  } catch (...) {
    // No memory for the 500 either.
  }
  const int fd = socket.native_handle();
  if (send_now(fd, bytes, 0)) return true;
  reset_connection(fd);
  return false;
}

// Writes the reply: head and body (its own text, the shared text and the
// tail) in one gathered write, or the head and then the file range. A reply
// that sends a text held in the reply budget is its reader there while it is
// written: when the budget cuts it, its connection is reset, which ends the
// write. A reply that does not go out whole (cut, its write timed out, its
// file came up short) ends with a reset, so that its client never takes a
// short body for a whole one. False then.
asio::awaitable<bool> send_reply(tcp::socket& socket, const Response& reply, ReplyBudget& reply_budget,
                                 std::chrono::milliseconds limit) {
  fmt::memory_buffer head;
  append_reply_head(head, reply);
  const int fd = socket.native_handle();
  bool whole = false;
  if (!reply.file) {
    const std::string_view shared = reply.shared_body ? reply.shared_body->bytes() : std::string_view();
    std::unique_ptr<ReplyBudget::Reader> reader;
    if (reply.shared_body) {
      const std::uint64_t total = head.size() + reply.body_size();
      reader = reply_budget.track(
          reply.shared_body, total, [fd] { reset_connection(fd); },
          [fd]() -> std::uint64_t {
            int queued = 0;
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
          });
    }
    whole = co_await write_fully(socket,
                                 std::array<std::string_view, 4>{std::string_view(head.data(), head.size()), reply.body,
                                                                 shared, reply.body_tail},
                                 limit, reader.get());
  } else {
    whole = co_await send_file_range(socket, std::string_view(head.data(), head.size()), *reply.file, limit);
  }
  if (!whole) reset_connection(fd);
  co_return whole;
}

// When the whole request was read and nothing more is waiting, a plain close
// sends FIN. Otherwise: FIN first, then read and drop what the client still
// sends (bounded in time and bytes), so that closing with unread data does not
// reset the connection before the client has read the reply.
asio::awaitable<void> close_gracefully(tcp::socket& socket, const ServerLimits& limits, bool client_may_send) {
  boost::system::error_code ec;
  if (!client_may_send && socket.available(ec) == 0 && !ec) {
    socket.close(ec);
    co_return;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    const auto deadline = std::chrono::steady_clock::now() + limits.drain_timeout;
    while (drained < limits.drain_bytes) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto r = co_await read_now_or_within(socket, asio::buffer(sink), left);
      if (!r.ok() || r.bytes == 0) break;
      drained += r.bytes;
    }
  }
  socket.close(ec);
}

// The time a read may take: the per-read time-out, shortened to what is left
// before `deadline`; zero once it has passed.
Clock::duration read_limit(const ServerLimits& limits, std::optional<Clock::time_point> deadline) {
  Clock::duration limit = limits.read_timeout;
  if (!deadline) return limit;
  const auto left = *deadline - Clock::now();
  return std::max(Clock::duration::zero(), std::min(limit, left));
}

// Room in `budget` for `units` more bytes, in the budget's order: at once when
// it can be taken now, else a wait of what is left of the body's allowance
// for waiting (limits.read_timeout in all, body and parse budgets together).
// `waited` keeps the time spent waiting; false once the allowance is used up,
// and at once when, while waiting, the lease had to give its room back to an
// older body that did not fit (the lease is empty then).
asio::awaitable<bool> take_room(AsyncBudget& budget, AsyncBudget::Lease& lease, std::uint64_t units,
                                const ServerLimits& limits, Clock::duration& waited) {
  if (budget.try_grow(lease, units)) co_return true;
  const Clock::duration left = limits.read_timeout - waited;
  if (left <= Clock::duration::zero()) co_return false;
  const auto asked = Clock::now();
  const bool taken = co_await budget.grow(lease, units, left) == AsyncBudget::Growth::taken;
  waited += Clock::now() - asked;
  co_return taken;
}

// Hands the whole pages within `bytes` back to the system (their contents
// become zeros). The heap keeps pages it has been given back resident a while
// for reuse, and hands them out again as they are.
void drop_pages(char* bytes, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(bytes) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(bytes) + size) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// One body buffer of at most kSpareBodyBuffer, kept when its request is done
// for the next body that outgrows its first read: its pages are already
// resident, so a body of a megabyte or two is read without faulting fresh
// pages in. Only one is kept, so what it holds is bounded whatever the traffic.
common::SpareBuffer& spare_body_buffer() {
  static common::SpareBuffer spare(kSpareBodyBuffer);
  return spare;
}

// Makes room in a body's `buffer` for `n` more bytes; `charged` is the end of
// the bytes the body budget has charged (which cover these n), `whole` the end
// of the announced body. The buffer grows at once to what was charged plus
// kBodyGrowthStep, or doubles when that is more (never past `whole`), so a
// fast body is copied at most about once more. Its memory still follows what
// was charged: when the buffer runs kLargeBodyBuffer or more past that, those
// pages are handed back at once (they come in afresh as bytes fill them), and
// so are the pages of a large buffer grown out of. The server's spare body
// buffer is taken instead of a new one when it is large enough and runs no
// further past the charged bytes than that. A body that announces much
// and sends little holds memory only for what it sent.
void grow_body_buffer(std::string& buffer, std::size_t n, std::size_t charged, std::size_t whole) {
  const std::size_t needed = buffer.size() + n;
  if (needed <= buffer.capacity()) return;
  const std::size_t kept = charged + kBodyGrowthStep;
  // reserve() on a string that holds bytes may round up past this size; one
  // made empty at this size takes the bytes instead.
  std::string grown = spare_body_buffer().take(needed, kept + kLargeBodyBuffer);
  if (grown.capacity() < needed)
    grown.reserve(std::max(needed, std::min(std::max(2 * buffer.capacity(), kept), whole)));
  grown.append(buffer);
  buffer.swap(grown);
  if (buffer.capacity() >= kept + kLargeBodyBuffer) drop_pages(buffer.data() + kept, buffer.capacity() - kept);
  if (grown.capacity() >= kLargeBodyBuffer) drop_pages(grown.data(), grown.capacity());
}

// Bytes that have reached the socket but are not read yet, at most `cap`.
std::uint64_t arrived_unread(tcp::socket& socket, std::uint64_t cap) {
  boost::system::error_code ec;
  const std::size_t n = socket.available(ec);
  return ec ? 0 : std::min<std::uint64_t>(n, cap);
}

asio::awaitable<void> handle(tcp::socket& socket, const tcp::endpoint& peer, const std::filesystem::path& dist_dir,
                             const std::shared_ptr<ServerContext>& context,
                             const std::shared_ptr<AsyncBudget>& handler_slots, ReplyStage& stage) {
  const ServerLimits& limits = context->limits;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return;
  std::string buffer;
  buffer.reserve(kReadChunk);
  std::array<char, kReadChunk> chunk{};

  // The head: each read under the read time-out, the whole head within
  // head_deadline of its first byte.
  std::optional<HeadEnd> head_end;
  std::optional<Clock::time_point> head_deadline;
  while (!head_end) {
    const auto limit = read_limit(limits, head_deadline);
    if (limit <= Clock::duration::zero()) co_return;
    auto r = co_await read_now_or_within(socket, asio::buffer(chunk), limit);
    if (!r.ok() || r.bytes == 0) co_return;
    if (!head_deadline) head_deadline = Clock::now() + limits.head_deadline;
    const std::size_t scanned = buffer.size();
    buffer.append(chunk.data(), r.bytes);
    head_end = find_head_end(buffer, scanned);
    if (!head_end && buffer.size() > kMaxHeadBytes) co_return;
  }

  const std::string_view head_bytes(buffer.data(), head_end->head_size);
  // A request the context says to drop (one this node sent its seed, come
  // back here) gets no byte of answer: a reset.
  if (context->drops_request(head_bytes)) {
    reset_connection(socket.native_handle());
    co_return;
  }
  if (lower_ascii(head_bytes).find("expect: 100-continue") != std::string::npos)
    co_await write_fully(socket, kContinueReply, limits.read_timeout);

  const auto refuse = [&](std::string_view reply) -> asio::awaitable<void> {
    stage = ReplyStage::Writing;
    co_await write_fully(socket, reply, limits.read_timeout);
    stage = ReplyStage::Sent;
    co_await close_gracefully(socket, limits, true);
  };
  const std::optional<std::uint64_t> content_length = announced_content_length(head_bytes);
  if (content_length.value_or(0) > kMaxBodyBytes) {
    co_await refuse(kPayloadTooLargeReply);
    co_return;
  }
  AsyncBudget& body_budget = *context->body_budget;
  if (content_length.value_or(0) > body_budget.capacity()) {
    co_await refuse(kBodyBudgetBusyReply);
    co_return;
  }

  // Body bytes take their room in the budget as they arrive, before they are
  // kept, and hold it until the reply is built: an announced length alone
  // takes nothing. Room is asked for the bytes read together with those that
  // have reached the socket but are not read yet (up to the announced
  // length), so the reads that follow need not ask, and room is handed out in
  // pieces a body can use whole. The body's place in the order of the budget
  // is taken now and kept for all its reads: when more is asked than the
  // budget holds, the oldest bodies are fed first and complete, and a younger
  // body waiting with room an older one lacks gives it back (and gets 503).
  AsyncBudget::Lease body_room = body_budget.open();
  Clock::duration waited{};  // waiting for room, in both budgets
  // The request ends with the length its head announces: what follows it in
  // the same read (a pipelined request, stray bytes) is no part of it, and
  // nothing after it is read (the connection closes after the reply). Without
  // an announced length the body is what came with the head.
  const std::size_t wanted =
      content_length ? head_end->body_start + static_cast<std::size_t>(*content_length) : buffer.size();
  if (buffer.size() > wanted) buffer.resize(wanted);
  const auto still_wanted = [&](std::size_t have) -> std::uint64_t { return wanted > have ? wanted - have : 0; };
  std::uint64_t received = buffer.size() - head_end->body_start;  // came with the head
  if (!co_await take_room(body_budget, body_room, received + arrived_unread(socket, still_wanted(buffer.size())),
                          limits, waited)) {
    co_await refuse(kBodyBudgetBusyReply);
    co_return;
  }
  // Progress: see BodyProgress. Time spent waiting for room in the budget
  // does not count.
  const auto body_start = Clock::now();
  BodyProgress progress(body_start, limits.body_window, limits.body_window_bytes);
  progress.arrived(body_start, received);
  while (buffer.size() < wanted) {
    const auto limit = read_limit(limits, progress.deadline());
    if (limit <= Clock::duration::zero()) break;  // as a read time-out: go on with what has arrived
    auto r = co_await common::read_some_within(
        socket, asio::buffer(chunk.data(), std::min(chunk.size(), wanted - buffer.size())), limit);
    if (!r.ok() || r.bytes == 0) break;  // go on with what has arrived
    // Room taken before for bytes not read until now.
    const std::uint64_t held = body_room.units() - received;
    if (r.bytes > held) {
      const std::uint64_t units = r.bytes - held + arrived_unread(socket, still_wanted(buffer.size() + r.bytes));
      const auto waited_before = waited;
      if (!co_await take_room(body_budget, body_room, units, limits, waited)) {
        buffer = std::string();
        body_room.reset();
        co_await refuse(kBodyBudgetBusyReply);
        co_return;
      }
      progress.pause(waited - waited_before);
    }
    progress.arrived(Clock::now(), r.bytes);
    received += r.bytes;
    grow_body_buffer(buffer, r.bytes, head_end->body_start + body_room.units(), wanted);
    buffer.append(chunk.data(), r.bytes);
  }

  const bool body_complete = buffer.size() >= wanted;
  ParsedRequest request =
      parse_request(std::move(buffer), *head_end, PeerAddress{peer.address().to_string(), peer.port()});

  // What a handler may build from the body when it parses it takes its room
  // in a budget of its own, charged after the text's (so no body holds parsed
  // room while waiting for text room).
  AsyncBudget::Lease parse_room;
  std::uint64_t bound = 0;
  if (request.method != "OPTIONS" && !request.body.empty()) {
    AsyncBudget& parse_budget = *context->parse_budget;
    bound = json::parsed_size_bound(request.body);
    const bool too_large = bound > parse_budget.capacity();
    if (too_large || !co_await take_room(parse_budget, parse_room, bound, limits, waited)) {
      // The body is not kept while the refusal is written and the rest drained.
      request = ParsedRequest{};
      body_room.reset();
      co_await refuse(too_large ? kParsedBodyTooLargeReply : kBodyBudgetBusyReply);
      co_return;
    }
  }

  if (request.method == "OPTIONS") {
    stage = ReplyStage::Writing;
    co_await write_fully(socket, kPreflightReply, limits.read_timeout);
    stage = ReplyStage::Sent;
  } else {
    // Only requests read whole take one of the handler slots, so connections
    // still sending never hold one that a live request needs; and the slot is
    // given back once the reply is built, so slow readers of replies never
    // hold one either.
    Response response;
    {
      AsyncBudget::Lease slot;
      if (handler_slots) {
        if (auto lease = co_await handler_slots->acquire(1, Clock::duration::max())) slot = std::move(*lease);
      }
      RequestContext request_context{context, dist_dir};
      response = co_await dispatch_request(request, request_context);
    }
    // The request and the room it took are not needed while the reply is sent.
    spare_body_buffer().give(std::move(request.body));
    request = ParsedRequest{};
    parse_room.reset();
    body_room.reset();
    stage = ReplyStage::Writing;
    if (!co_await send_reply(socket, response, *context->reply_budget, limits.read_timeout)) {
      // Cut short (by the reader, a time-out or the reply budget): nothing
      // more is owed to this client.
      co_return;
    }
    stage = ReplyStage::Sent;
  }
  request = ParsedRequest{};
  parse_room.reset();
  body_room.reset();
  co_await close_gracefully(socket, limits, !body_complete);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer, std::filesystem::path dist_dir,
                                       std::shared_ptr<ServerContext> context,
                                       std::shared_ptr<AsyncBudget> handler_slots) {
  co_await serve_connection_on(socket, peer, std::move(dist_dir), std::move(context), std::move(handler_slots));
}

void answer_without_task(int fd) noexcept {
  // What the client sent so far (the listener hands a connection over once
  // its first bytes have come) is read off and dropped, up to 256 KiB, so that
  // the close after the reply sends FIN rather than a reset that could take
  // the reply with it.
  std::array<char, 4096> sink;
  for (int reads = 0; reads < 64 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++reads) {
  }
  if (send_now(fd, kMemoryFaultReply, MSG_DONTWAIT))
    ::shutdown(fd, SHUT_WR);
  else
    reset_connection(fd);
}

asio::awaitable<void> serve_connection_on(tcp::socket& socket, tcp::endpoint peer, std::filesystem::path dist_dir,
                                          std::shared_ptr<ServerContext> context,
                                          std::shared_ptr<AsyncBudget> handler_slots) {
  ReplyStage stage = ReplyStage::None;
  std::exception_ptr fault;
  try {
    co_await handle(socket, peer, dist_dir, context, handler_slots, stage);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // A fault inside a handler (memory or a thread that cannot be had, a
    // library's error) ends this connection only. Logged without taking
    // memory: it may be what is missing.
    common::log_fault("connection task failed", fault);
    // Before any byte of the reply, the client still gets a status line; a
    // reply cut part way ends with a reset, never a clean end after a short
    // body; after a whole reply there is nothing more to say.
    bool answered = false;
    if (stage == ReplyStage::None)
      answered = answer_fault(socket, fault);
    else if (stage == ReplyStage::Writing)
      reset_connection(socket.native_handle());
    if (answered) {
      try {
        co_await close_gracefully(socket, context->limits, true);
      } catch (...) {
        // The socket is closed below all the same.
      }
    }
  }
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace tolvex::server
