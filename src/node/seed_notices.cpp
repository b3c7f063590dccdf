#include "node/seed_notices.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace tolvex::node {

std::string heartbeat_body(const std::string& node_id, const std::string& public_key, float vram_total_gb) {
  json::Value v = json::Value::object();
  v["endpoint"] = "peer";
  v["is_accepting_workloads"] = true;
  v["node_id"] = node_id;
  v["public_key"] = public_key;
  v["vram_total_gb"] = vram_total_gb;
  // Rounded in 32-bit arithmetic, then widened (0.4 goes out as 0.4000000059604645).
  v["vram_used_gb"] = std::round(vram_total_gb * 0.4f * 10.0f) / 10.0f;
  return v.dump();
}

std::string heartbeat_request(const std::string& seed_host, const std::string& body) {
  return fmt::format(
      "POST /api/network/heartbeat HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      seed_host, body.size(), body);
}

std::string disconnect_body(const std::string& node_id) {
  json::Value v = json::Value::object();
  v["node_id"] = node_id;
  return v.dump();
}

std::string disconnect_request(const std::string& seed_host, const std::string& body) {
  return fmt::format(
      "POST /api/network/disconnect HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      seed_host, body.size(), body);
}

boost::asio::awaitable<std::optional<std::uint16_t>> send_seed_notice(std::string host,
                                                                      std::vector<std::uint16_t> ports,
                                                                      std::string request, NoticeLimits limits) {
  common::HttpExchangeOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.reply_timeout = limits.read_timeout;
  options.reply_cap = limits.read_bytes;
  options.initial_capacity = limits.read_bytes;
  for (std::uint16_t port : ports) {
    auto sent = co_await common::http_exchange(host, port, request, options);
    // A slow, long or cut answer still means the request went out.
    if (sent || (sent.error() != common::HttpClientError::Connect && sent.error() != common::HttpClientError::Write))
      co_return port;
  }
  co_return std::nullopt;
}

void exit_after_uninstall() {
  // The uninstaller is a Windows batch file; a Linux installation has none to start.
  std::fflush(nullptr);
  std::_Exit(0);
}

boost::asio::awaitable<void> disconnect_notice(std::string node_id, std::string seed_host,
                                               std::vector<std::uint16_t> ports, ProcessExit finish,
                                               NoticeLimits limits) {
  auto request = disconnect_request(seed_host, disconnect_body(node_id));
  co_await send_seed_notice(seed_host, std::move(ports), std::move(request), limits);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await pause.async_wait(boost::asio::use_awaitable);
  if (finish) finish();
}

}  // namespace tolvex::node
