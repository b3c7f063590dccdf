// A seed and an ordinary node as two processes: heartbeat, ledger sync and the
// seed connection flag.
#include "integration/seed_pair.hpp"

#include <gtest/gtest.h>

#include "common/file_io.hpp"

namespace tolvex::integration {
namespace {

using namespace seed_pair;

TEST(SeedPairTest, HeartbeatLedgerSyncAndSeedLoss) {
  if (!inside()) return run_self_inside("SeedPairTest.HeartbeatLedgerSyncAndSeedLoss");

  SeedPair pair;
  ASSERT_TRUE(pair.up()) << pair.errors();
  const std::string node_id = *get_json(kNodePort, "/api/health").get_string("node_id");

  // The seed lists the ordinary node after its heartbeat (no port sent: the node port).
  auto seed_lists_node = [&] {
    auto b = get_json(kSeedPort, "/api/network/bootstrap");
    const json::Value* peers = b.find("active_peers");
    if (!peers || !peers->is_array()) return false;
    for (const auto& p : peers->as_array())
      if (p.get_string("node_id") && *p.get_string("node_id") == node_id)
        return *p.get_string("endpoint") == "127.0.0.1:" + std::to_string(seed::kNodePort) &&
               *p.get_string("role") == "Compute";
    return false;
  };
  EXPECT_TRUE(eventually(seed_lists_node)) << pair.errors();

  const json::Value sync = get_json(kSeedPort, "/api/ledger/sync");
  if (!sync.find("ledger_state")) GTEST_SKIP() << "the seed's /api/ledger/sync route is not in this build";

  // The ordinary node installs the seed's ledger and counts the seed as reached.
  auto ledgers_equal = [&] {
    auto text = common::read_file(pair.node_dir() / "tolvex_ledger.db");
    if (!text) return false;
    auto local = json::parse(*text);
    return local && *local == *get_json(kSeedPort, "/api/ledger/sync").find("ledger_state");
  };
  EXPECT_TRUE(eventually(ledgers_equal)) << pair.errors();
  EXPECT_TRUE(eventually([] {
    auto s = get_json(kNodePort, "/api/status");
    return s.find("seed_connected") && s.find("seed_connected")->as_bool() && s.find("last_seed_sync")->as_double() > 0;
  })) << pair.errors();

  pair.stop_seed();
  EXPECT_TRUE(eventually([] {
    auto s = get_json(kNodePort, "/api/status");
    return s.find("seed_connected") && !s.find("seed_connected")->as_bool();
  })) << pair.errors();
}

}  // namespace
}  // namespace tolvex::integration
