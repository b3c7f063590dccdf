/*
 * Pins the node's startup banners character for character: the daemon banner built from a facts
 * record, the web gateway banner, and the dashboard and port lines. The daemon banner is checked
 * as a fixed head and tail around a single execution-mode line, which the seed and headless flags
 * choose.
 */
#include <gtest/gtest.h>

#include "node/banners.hpp"

namespace tolvex::node {
namespace {

// Each banner opens and closes with this rule of 66 equals signs.
const std::string kRule(66, '=');

TEST(Banners, DaemonBannerByteExact) {
  DaemonBannerFacts f{"node-1", "ab", "CPU X", "System Unified Memory", "tolvex.example", "seed.example", false, false};
  const std::string head = kRule + "\n   TOLVEX Node Daemon Active (v0.1 Mainnet Release)\n" +
                           "   Network: tolvex-mainnet-v0.1 | Domain: tolvex.example\n" + kRule + "\n" +
                           "[*] Local Node ID:                 node-1\n" +
                           "[*] Cryptographic Node Public Key: ab\n" +
                           "[*] Hardware Detected:             CPU X / System Unified Memory\n" +
                           "[*] AI Constitution:               All Rules Machine-Enforced\n" +
                           "[*] Double-Entry Ledger:           WAL Journal Synchronized\n";
  const std::string tail = "[+] Node Status:                   ONLINE | Standing by for workloads\n" + kRule + "\n\n";
  struct Case {
    bool seed, headless;
    std::string mode_line;
  };
  // The third case sets both flags, so seed mode takes precedence over headless, and its line
  // names the seed host from the facts.
  const Case cases[] = {
      {false, false, "[*] Execution Mode:               SYSTEM TRAY GUI MODE (~15MB RAM)\n"},
      {false, true, "[*] Execution Mode:               HEADLESS CLI MODE (Server/Docker)\n"},
      {true, true, "[*] Execution Mode:               DEDICATED SEED BOOTSTRAP NODE (seed.example)\n"},
  };
  // One facts record is reused and only the two flags change, so no other part of the banner may
  // depend on them.
  for (const auto& c : cases) {
    f.seed = c.seed;
    f.headless = c.headless;
    EXPECT_EQ(daemon_banner(f), head + c.mode_line + tail);
  }
  // Values start in column 36, the execution mode's in column 35.
  EXPECT_EQ(std::string("[*] Local Node ID:                 ").size(), 35u);
  EXPECT_EQ(std::string("[*] Execution Mode:               ").size(), 34u);
}

TEST(Banners, GatewayAndPortLines) {
  EXPECT_EQ(gateway_banner(4141, false), kRule + "\n   TOLVEX Web Gateway & REST API Server Active\n" +
                                             "   Local Desktop URL:  http://localhost:4141\n" +
                                             "   Remote Phone/LAN:   http://0.0.0.0:4141\n" + kRule + "\n\n");
  // Passing true moves the remote line from the all-interfaces address to loopback, and the port
  // is printed as given.
  EXPECT_NE(gateway_banner(80, true).find("   Remote Phone/LAN:   http://127.0.0.1:80\n"), std::string::npos);
  // A stray invalid byte in the path is replaced in the output rather than copied through, and
  // port 0 is printed unchanged.
  EXPECT_EQ(dashboard_and_port_lines("./dist\xff", 0),
            "[*] Web Dashboard Path:            ./dist\xEF\xBF\xBD\n[+] Tolvex Local Web Service Online on Port 0\n");
}

}  // namespace
}  // namespace tolvex::node
