#include "server/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <exception>

#include "common/timed_io.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"

namespace tolvex::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Writes every byte; each partial write must make progress within `limit`.
asio::awaitable<bool> write_fully(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds limit) {
  while (!bytes.empty()) {
    auto r = co_await common::run_timed(
        socket.get_executor(), socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::deferred),
        limit);
    if (!r.ok() || r.bytes == 0) co_return false;
    bytes.remove_prefix(r.bytes);
  }
  co_return true;
}

class SocketReplyStream final : public ReplyStream {
 public:
  SocketReplyStream(tcp::socket& socket, std::chrono::milliseconds limit) : socket_(socket), limit_(limit) {}
  asio::awaitable<bool> write(std::string_view bytes) override {
    if (failed_) co_return false;
    failed_ = !co_await write_fully(socket_, bytes, limit_);
    co_return !failed_;
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds limit_;
  bool failed_ = false;
};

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
      auto r = co_await common::read_some_within(socket, asio::buffer(sink), left);
      if (!r.ok() || r.bytes == 0) break;
      drained += r.bytes;
    }
  }
  socket.close(ec);
}

asio::awaitable<void> handle(tcp::socket& socket, const tcp::endpoint& peer, const std::filesystem::path& dist_dir,
                             const std::shared_ptr<ServerContext>& context) {
  const ServerLimits& limits = context->limits;
  std::string buffer;
  buffer.reserve(kReadChunk);
  std::array<char, kReadChunk> chunk{};

  std::optional<HeadEnd> head_end;
  while (!head_end) {
    auto r = co_await common::read_some_within(socket, asio::buffer(chunk), limits.read_timeout);
    if (!r.ok() || r.bytes == 0) co_return;
    const std::size_t scanned = buffer.size();
    buffer.append(chunk.data(), r.bytes);
    head_end = find_head_end(buffer, scanned);
    if (!head_end && buffer.size() > kMaxHeadBytes) co_return;
  }

  const std::string_view head_bytes(buffer.data(), head_end->head_size);
  if (lower_ascii(head_bytes).find("expect: 100-continue") != std::string::npos)
    co_await write_fully(socket, kContinueReply, limits.read_timeout);

  const std::uint64_t content_length = announced_content_length(head_bytes);
  if (content_length > kMaxBodyBytes) {
    co_await write_fully(socket, kPayloadTooLargeReply, limits.read_timeout);
    co_await close_gracefully(socket, limits, true);
    co_return;
  }

  const std::size_t wanted = head_end->body_start + static_cast<std::size_t>(content_length);
  if (buffer.capacity() < wanted) buffer.reserve(wanted);
  while (buffer.size() < wanted) {
    auto r = co_await common::read_some_within(socket, asio::buffer(chunk), limits.read_timeout);
    if (!r.ok() || r.bytes == 0) break;  // go on with what has arrived
    buffer.append(chunk.data(), r.bytes);
  }

  const bool body_complete = buffer.size() >= wanted;
  ParsedRequest request = parse_request(buffer, *head_end, PeerAddress{peer.address().to_string(), peer.port()});
  std::string().swap(buffer);

  if (request.method == "OPTIONS") {
    co_await write_fully(socket, kPreflightReply, limits.read_timeout);
  } else {
    RequestContext request_context{context, dist_dir};
    Response response = co_await dispatch_request(request, request_context);
    if (response.stream) {
      SocketReplyStream stream(socket, limits.read_timeout);
      co_await response.stream(stream);
    } else {
      co_await write_fully(socket, response.bytes, limits.read_timeout);
    }
  }
  co_await close_gracefully(socket, limits, !body_complete);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer, std::filesystem::path dist_dir,
                                       std::shared_ptr<ServerContext> context) {
  try {
    co_await handle(socket, peer, dist_dir, context);
  } catch (const std::exception& e) {
    // A fault inside a handler ends this connection only, without a reply.
    std::fputs(fmt::format("[!] connection task failed: {}\n", e.what()).c_str(), stderr);
  } catch (...) {
    std::fputs("[!] connection task failed\n", stderr);
  }
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace tolvex::server
