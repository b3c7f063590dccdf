// Helpers of the status, network and administration routes: the texts and
// figures of the status reply, the record a heartbeat or a job poll registers
// for its caller, and the end of the process after an uninstall (replaceable
// in tests).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/records.hpp"
#include "node/command_line.hpp"
#include "node/seed_notices.hpp"
#include "seed/seed_roads.hpp"

namespace tolvex::api {

inline constexpr std::string_view kNetworkName = "tolvex-mainnet-v0.1";
inline constexpr std::string_view kConstitutionRuleSet = "TOLVEX_62_CONSTITUTIONAL_RULES_V0.1";

// 2 "running", 4 "draining", 6 "stopped", anything else "idle".
std::string_view run_state_text(std::uint8_t run_state);
// x * 100 rounded half away from zero, / 100.
double round_cents(double x);
// wattage / 1000 x 24 h x 0.12 USD/kWh x 1.5, in cents.
double earnings_usd_per_day(float wattage);

// The endpoint a heartbeat is recorded under: the sent endpoint when its host
// part is the caller's own address, else "<caller address>:<port>". "peer"
// and the empty text count as not sent.
std::string heartbeat_endpoint(std::string_view sent_endpoint, std::string_view client_ip, std::uint16_t port);

// What a heartbeat or a job poll tells about its caller (a poll sends no
// endpoint and no port).
struct PeerHello {
  std::string node_id;
  std::string public_key;
  std::string sent_endpoint;
  std::uint16_t port = seed::kNodePort;
  float vram_total_gb = 1.0f;
};
// The record registered for that caller: a compute node, never a seed, seen
// at `now`, under heartbeat_endpoint(sent_endpoint, client_ip, port). The
// registry's size caps apply when it is registered.
common::PeerNodeRecord caller_peer_record(PeerHello hello, std::string_view client_ip, common::UtcTime now);

// What runs after an uninstall's disconnect notice (the process end unless a
// test installed its own; an empty function restores the default).
void set_uninstall_exit_for_tests(node::ProcessExit finish);
node::ProcessExit uninstall_exit();

}  // namespace tolvex::api
