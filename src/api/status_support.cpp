/*
 * Provides small helpers for the status and heartbeat routes: state names, rounding to cents, an
 * earnings estimate, and the peer record built from a heartbeat. It also keeps a mutex-guarded
 * exit hook that tests can replace. caller_peer_record gets its endpoint from heartbeat_endpoint,
 * which keeps a sent endpoint only when its host equals the caller's address.
 */
#include "api/status_support.hpp"

#include <cmath>
#include <mutex>


namespace tolvex::api {

// Only 2, 4 and 6 have names; every other value reads as "idle".
std::string_view run_state_text(std::uint8_t run_state) {
  switch (run_state) {
    case 2: return "running";
    case 4: return "draining";
    case 6: return "stopped";
    default: return "idle";
  }
}

// Rounds to two decimals through a whole number of cents: 1.2345 becomes 123.45, then 123, then
// 1.23.
double round_cents(double x) { return std::round(x * 100.0) / 100.0; }

double earnings_usd_per_day(float wattage) {
  // A fixed linear formula: 1000 W gives 1 × 24 × 0.12 × 1.5 = 4.32.
  return round_cents(static_cast<double>(wattage) / 1000.0 * 24.0 * 0.12 * 1.5);
}

namespace {

// "[v6]:p" -> "v6"; "host:p" -> "host"; a text without ":" (or a bare IPv6
// literal) is its own host.
std::string_view endpoint_host(std::string_view endpoint) {
  if (endpoint.starts_with('[')) {
    auto close = endpoint.find(']');
    return close == std::string_view::npos ? endpoint : endpoint.substr(1, close - 1);
  }
  auto colon = endpoint.find(':');
  // A second colon marks a bare IPv6 literal such as "::1", which has no port to strip.
  if (colon == std::string_view::npos || endpoint.find(':', colon + 1) != std::string_view::npos) return endpoint;
  return endpoint.substr(0, colon);
}

}  // namespace

std::string heartbeat_endpoint(std::string_view sent_endpoint, std::string_view client_ip, std::uint16_t port) {
  // A node may name its own address, not somebody else's.
  if (!sent_endpoint.empty() && sent_endpoint != "peer" && endpoint_host(sent_endpoint) == client_ip)
    return std::string(sent_endpoint);
  // Otherwise the reply uses the caller's address with the reported port. An empty endpoint,
  // "peer", or a host other than the caller's all end up here.
  return std::string(client_ip) + ":" + std::to_string(port);
}

common::PeerNodeRecord caller_peer_record(PeerHello hello, std::string_view client_ip, common::UtcTime now) {
  common::PeerNodeRecord record;
  record.endpoint = heartbeat_endpoint(hello.sent_endpoint, client_ip, hello.port);
  record.node_id = std::move(hello.node_id);
  record.public_key = std::move(hello.public_key);
  record.role = "Compute";
  record.vram_total_gb = hello.vram_total_gb;
  record.is_seed = false;
  record.last_seen_at = now;
  return record;
}

namespace {
std::mutex exit_mutex;
node::ProcessExit exit_hook;
}  // namespace

void set_uninstall_exit_for_tests(node::ProcessExit finish) {
  std::lock_guard lock(exit_mutex);
  exit_hook = std::move(finish);
}

node::ProcessExit uninstall_exit() {
  std::lock_guard lock(exit_mutex);
  // The hook is copied out under the mutex, so a concurrent replacement cannot race the caller.
  // When no hook is set, node::exit_after_uninstall is used.
  return exit_hook ? exit_hook : node::ProcessExit(node::exit_after_uninstall);
}

}  // namespace tolvex::api
