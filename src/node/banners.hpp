// The start-up texts printed on standard output, byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex::node {

struct DaemonBannerFacts {
  std::string_view node_id;
  std::string_view public_key_hex;
  std::string_view cpu_name;
  std::string_view gpu_name;
  std::string_view web_domain;
  std::string_view seed_host;
  bool seed = false;
  bool headless = false;
};

std::string daemon_banner(const DaemonBannerFacts& facts);

// The dashboard path line and the port line printed before the bind.
std::string dashboard_and_port_lines(const std::filesystem::path& dashboard_dir, std::uint16_t port);

// After a successful bind; `loopback_fallback` names the address actually bound.
std::string gateway_banner(std::uint16_t port, bool loopback_fallback);

}  // namespace tolvex::node
