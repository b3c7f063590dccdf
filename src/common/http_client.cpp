#include "common/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>

#include "common/close_on_exec.hpp"
#include "common/hand_off.hpp"
#include "common/own_strand.hpp"
#include "common/posix_fd.hpp"
#include "common/thread.hpp"
#include "common/thread_pool.hpp"
#include "common/timed_io.hpp"
#include "common/unicode.hpp"

namespace tolvex::common {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string_view to_string(HttpClientError e) {
  switch (e) {
    case HttpClientError::Connect: return "connection failed";
    case HttpClientError::Write: return "request write failed";
    case HttpClientError::Timeout: return "reply timed out";
    case HttpClientError::TooLarge: return "reply too large";
    case HttpClientError::Reset: return "connection reset before a reply";
    case HttpClientError::NoMemory: return "no memory for the reply";
    case HttpClientError::NoMemoryBeforeReply: return "no memory to read the reply";
    case HttpClientError::BackToSelf: return "the request came back to this node";
    case HttpClientError::OwnShortage: return "no descriptor or memory free on this node";
  }
  return "unknown error";
}

std::string build_http_request(std::string_view method, std::string_view host, std::string_view path,
                               std::optional<std::string_view> body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, host);
  if (body) out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  out += "Connection: close\r\n\r\n";
  if (body) out.append(*body);
  return out;
}

namespace {

// The name look-up threads start_name_lookups made; kept for the life of the
// process, never destroyed (an exchange may still be looking a name up as it
// ends): `g_kept_name_lookups` owns them, `g_name_lookups` is what exchanges read.
std::shared_ptr<ThreadPool>* g_kept_name_lookups = nullptr;
std::atomic<ThreadPool*> g_name_lookups{nullptr};

// What one look-up found.
struct Found {
  boost::system::error_code error;
  std::vector<tcp::endpoint> endpoints;
};
using FoundChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<tcp::endpoint>)>;

// The look-up itself, blocking (getaddrinfo), on a look-up thread. A look-up
// that could not open what it reads (/etc/hosts, a socket to the name server)
// for want of a descriptor says "no such name", leaving the reason in errno:
// it fails with that reason instead.
asio::awaitable<Found> look_up_here(std::string host, std::string port) {
  Found found;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  errno = 0;
  const auto results = resolver.resolve(host, port, found.error);
  if (found.error && (errno == EMFILE || errno == ENFILE))
    found.error = boost::system::error_code(errno, boost::system::system_category());
  for (const auto& r : results) found.endpoints.push_back(r.endpoint());
  co_return found;
}

// Runs the look-up on `lookups` and hands its answer to `channel`.
asio::awaitable<void> look_up_into(ThreadPool* lookups, std::string host, std::string port,
                                   std::shared_ptr<FoundChannel> channel) {
  Found found = co_await run_on(lookups->executor(), look_up_here(std::move(host), std::move(port)));
  channel->try_send(found.error, std::move(found.endpoints));
}

enum class Connected : std::uint8_t {
  Yes,
  No,     // no endpoint answered in time, or the name was not found
  Short,  // and this process lacked a descriptor or memory to look the name up or open a socket
};

bool short_of(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && is_own_shortage(ec.value());
}

// Connects to the first endpoint that answers, the whole attempt bounded by `limit`.
asio::awaitable<Connected> connect_within(tcp::socket& socket, const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds limit) {
  auto ex = socket.get_executor();
  const auto deadline = Clock::now() + limit;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    // A name look-up cannot be interrupted: wait for its answer through a
    // channel, so the time-out holds anyway (a late answer is dropped). It
    // runs on the look-up threads made at start; where none were made (a
    // program or test that never started them), on Asio's resolver thread,
    // which Asio makes at the first look-up of the caller's context.
    auto channel = std::make_shared<FoundChannel>(ex, 1);
    if (ThreadPool* lookups = g_name_lookups.load(std::memory_order_acquire)) {
      asio::co_spawn(ex, look_up_into(lookups, host, std::to_string(port), channel), asio::detached);
    } else {
      auto resolver = std::make_shared<tcp::resolver>(ex);
      resolver->async_resolve(host, std::to_string(port),
                              [channel, resolver](boost::system::error_code rec, tcp::resolver::results_type results) {
                                std::vector<tcp::endpoint> found;
                                for (const auto& r : results) found.push_back(r.endpoint());
                                channel->try_send(rec, std::move(found));
                              });
    }
    asio::steady_timer timer(ex, limit);
    namespace xp = asio::experimental;
    auto [order, rec, found, tec] =
        co_await xp::make_parallel_group(channel->async_receive(asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(xp::wait_for_one(), asio::use_awaitable);
    (void)tec;
    if (order[0] == 1) co_return Connected::No;
    if (rec) co_return short_of(rec) ? Connected::Short : Connected::No;
    endpoints = std::move(found);
  }
  namespace xp = asio::experimental;
  bool short_of_one = false;
  for (const auto& ep : endpoints) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    boost::system::error_code close_ec;
    socket.close(close_ec);
    // Opened here rather than by async_connect, so that it is close-on-exec.
    open_close_on_exec(socket, ep.protocol(), close_ec);
    if (close_ec) {
      short_of_one = short_of_one || short_of(close_ec);
      continue;
    }
    asio::steady_timer timer(ex, left);
    auto [order, cec, tec] =
        co_await xp::make_parallel_group(socket.async_connect(ep, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(xp::wait_for_one(), asio::use_awaitable);
    (void)tec;
    if (order[0] == 1) break;  // time-out
    if (!cec) co_return Connected::Yes;
  }
  co_return short_of_one ? Connected::Short : Connected::No;
}

// The exchange itself; every step races its time limit, so it runs on a
// strand or a single-threaded context (see timed_io.hpp).
asio::awaitable<std::expected<std::string, HttpClientError>> exchange(std::string host, std::uint16_t port,
                                                                      std::string request, HttpExchangeOptions options,
                                                                      std::string into) {
  auto ex = co_await asio::this_coro::executor;
  // The reply's first room is made before anything is sent: once the request
  // has gone out, the seed may have acted on it, and the exchange then ends
  // with an outcome, never an exception. The buffer grows to at most one byte
  // past the cap (a reply that fills it is too large) and is not cleared
  // first: every byte of it that is kept was read.
  const std::size_t room_limit = options.reply_cap + 1;
  const auto grow_to = [&](std::string& s, std::size_t n) {
    s.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
  };
  std::string reply = std::move(into);
  reply.clear();
  grow_to(reply, std::min(std::max<std::size_t>(options.initial_capacity, 1), room_limit));

  tcp::socket socket(ex);
  switch (co_await connect_within(socket, host, port, options.connect_timeout)) {
    case Connected::Yes: break;
    case Connected::No: co_return std::unexpected(HttpClientError::Connect);
    case Connected::Short: co_return std::unexpected(HttpClientError::OwnShortage);
  }

  try {
    auto wr = co_await write_within(socket, asio::buffer(request), options.connect_timeout);
    if (!wr.ok()) co_return std::unexpected(HttpClientError::Write);
  } catch (const std::bad_alloc&) {
    // Part of the request may have gone out.
    co_return std::unexpected(HttpClientError::Write);
  }

  // The reply is read straight into its own buffer, each read taking as much
  // as has arrived. A read step that finds no memory tells whether any byte
  // of the reply had come.
  std::size_t used = 0;
  try {
    if (options.read_low_water > 0) {
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(options.read_low_water)), ignored);
    }
    const auto deadline = Clock::now() + options.reply_timeout;
    for (;;) {
      if (used == reply.size()) grow_to(reply, std::min(reply.size() * 2, room_limit));
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return std::unexpected(HttpClientError::Timeout);
      auto rd = co_await read_some_within(socket, asio::buffer(reply.data() + used, reply.size() - used), left);
      if (rd.timed_out) co_return std::unexpected(HttpClientError::Timeout);
      used += rd.bytes;
      if (used > options.reply_cap) co_return std::unexpected(HttpClientError::TooLarge);
      if (rd.error) {
        // A reset before any byte of a reply is how a server drops a request
        // unanswered; otherwise the end of the stream, or an error after some
        // bytes: keep what arrived.
        if (used == 0 && rd.error == asio::error::connection_reset) co_return std::unexpected(HttpClientError::Reset);
        break;
      }
    }
    reply.resize(used);
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(used == 0 ? HttpClientError::NoMemoryBeforeReply : HttpClientError::NoMemory);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return reply;
}

}  // namespace

std::expected<void, std::error_code> start_name_lookups(std::size_t threads) {
  static std::mutex starting;
  std::lock_guard lock(starting);
  if (g_name_lookups.load(std::memory_order_acquire)) return {};
  auto pool = ThreadPool::start(threads, stack::kLibraryCalls);
  if (!pool) return std::unexpected(pool.error());
  g_kept_name_lookups = new std::shared_ptr<ThreadPool>(std::move(*pool));
  g_name_lookups.store(g_kept_name_lookups->get(), std::memory_order_release);
  return {};
}

asio::awaitable<std::expected<std::string, HttpClientError>> http_exchange(std::string host, std::uint16_t port,
                                                                           std::string request,
                                                                           HttpExchangeOptions options) {
  co_return co_await http_exchange(std::move(host), port, std::move(request), options, std::string());
}

asio::awaitable<std::expected<std::string, HttpClientError>> http_exchange(std::string host, std::uint16_t port,
                                                                           std::string request,
                                                                           HttpExchangeOptions options,
                                                                           std::string into) {
  co_return co_await on_own_strand(exchange(std::move(host), port, std::move(request), options, std::move(into)));
}

// Decoding never moves the blank line: U+FFFD stands for bytes that are not
// CR or LF, and an invalid sequence never swallows one. So the raw bytes are
// split first and each part decoded on its own, without a copy of the whole.
std::optional<HttpReply> split_http_reply(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  HttpReply r;
  r.head = utf8_lossy(raw.substr(0, end));
  r.body = utf8_lossy(raw.substr(end + 4));
  return r;
}

std::optional<std::string_view> http_reply_body(std::string_view raw, std::string& scratch) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = raw.substr(end + 4);
  if (is_valid_utf8(body)) return body;
  scratch = utf8_lossy(body);
  return std::string_view(scratch);
}

std::optional<std::string_view> head_field(std::string_view head, std::string_view name) {
  const auto same_letters = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  for (std::size_t pos = head.find('\n'); pos != std::string_view::npos; pos = head.find('\n', pos + 1)) {
    std::string_view line = head.substr(pos + 1);
    line = line.substr(0, line.find('\n'));
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::ranges::equal(line.substr(0, name.size()), name, same_letters))
      return common::trim(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_status_code(std::string_view reply_text) {
  auto line = reply_text.substr(0, reply_text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto pieces = split_white_space(line);
  if (pieces.size() < 2) return std::nullopt;
  auto code = pieces[1];
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (ec != std::errc() || p != code.data() + code.size()) return std::nullopt;
  return value;
}

}  // namespace tolvex::common
