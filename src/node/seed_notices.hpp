// The node's two notices to the seed: the heartbeat that announces it and the
// disconnect notice that an uninstall sends before the process ends. Both are
// hand-built requests sent on a fresh connection to each seed port in turn
// until one takes the request; the seed's answer is never examined.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::node {

// {"endpoint":"peer","is_accepting_workloads":true,"node_id":..,"public_key":..,
//  "vram_total_gb":..,"vram_used_gb":..} compact, keys in this order.
std::string heartbeat_body(const std::string& node_id, const std::string& public_key, float vram_total_gb);
// The POST /api/network/heartbeat request with `body`; Host is the seed host without a port.
std::string heartbeat_request(const std::string& seed_host, const std::string& body);
// {"node_id":..} compact.
std::string disconnect_body(const std::string& node_id);
std::string disconnect_request(const std::string& seed_host, const std::string& body);

struct NoticeLimits {
  // Name look-up and connect; the write gets the same again.
  std::chrono::milliseconds connect_timeout{5000};
  // The one read of the answer, which is dropped.
  std::chrono::milliseconds read_timeout{10000};
  std::size_t read_bytes = 512;
};
inline constexpr NoticeLimits kHeartbeatLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000), 512};
inline constexpr NoticeLimits kDisconnectLimits{std::chrono::milliseconds(3000), std::chrono::milliseconds(10000),
                                                256};

// Sends `request` to host:port for each port in order; the first port whose
// connect and write succeed ends the attempt (its reply is read and dropped).
// The port that took it, or nothing.
boost::asio::awaitable<std::optional<std::uint16_t>> send_seed_notice(std::string host,
                                                                      std::vector<std::uint16_t> ports,
                                                                      std::string request, NoticeLimits limits);

// What happens after the disconnect notice: the uninstaller is started (on
// Windows installations only) and the process ends with status 0. Tests
// replace it.
using ProcessExit = std::function<void()>;
void exit_after_uninstall();

// Tells the seed that the node leaves, waits 300 ms, then runs `finish`.
boost::asio::awaitable<void> disconnect_notice(std::string node_id, std::string seed_host,
                                               std::vector<std::uint16_t> ports,
                                               ProcessExit finish = exit_after_uninstall,
                                               NoticeLimits limits = kDisconnectLimits);

}  // namespace tolvex::node
