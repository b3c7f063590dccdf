/*
 * Builds the start-up texts as strings with fmt and leaves the printing to the caller. Every line
 * ends in a newline, and the framed blocks share one 66-character rule of '='.
 */
#include "node/banners.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace tolvex::node {
namespace {
const std::string kRule(66, '=');
}

std::string daemon_banner(const DaemonBannerFacts& f) {
  std::string mode;
  // Seed mode wins when both seed and headless are set, and the tray line is the fallback.
  if (f.seed)
    mode = fmt::format("[*] Execution Mode:               DEDICATED SEED BOOTSTRAP NODE ({})", f.seed_host);
  else if (f.headless)
    mode = "[*] Execution Mode:               HEADLESS CLI MODE (Server/Docker)";
  else
    mode = "[*] Execution Mode:               SYSTEM TRAY GUI MODE (~15MB RAM)";
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += '\n';
  };
  line(kRule);
  line("   TOLVEX Node Daemon Active (v0.1 Mainnet Release)");
  line(fmt::format("   Network: tolvex-mainnet-v0.1 | Domain: {}", f.web_domain));
  line(kRule);
  line(fmt::format("[*] Local Node ID:                 {}", f.node_id));
  line(fmt::format("[*] Cryptographic Node Public Key: {}", f.public_key_hex));
  line(fmt::format("[*] Hardware Detected:             {} / {}", f.cpu_name, f.gpu_name));
  line("[*] AI Constitution:               All Rules Machine-Enforced");
  line("[*] Double-Entry Ledger:           WAL Journal Synchronized");
  line(mode);
  line("[+] Node Status:                   ONLINE | Standing by for workloads");
  line(kRule);
  // The extra newline leaves a blank line after the closing rule.
  out += '\n';
  return out;
}

std::string dashboard_and_port_lines(const std::filesystem::path& dashboard_dir, std::uint16_t port) {
  return fmt::format("[*] Web Dashboard Path:            {}\n[+] Tolvex Local Web Service Online on Port {}\n",
                     common::utf8_lossy(dashboard_dir.native()), port);
}

std::string gateway_banner(std::uint16_t port, bool loopback_fallback) {
  return fmt::format(
      "{0}\n   TOLVEX Web Gateway & REST API Server Active\n   Local Desktop URL:  http://localhost:{1}\n"
      "   Remote Phone/LAN:   http://{2}:{1}\n{0}\n\n",
      kRule, port, loopback_fallback ? "127.0.0.1" : "0.0.0.0");
}

}  // namespace tolvex::node
