#include <gtest/gtest.h>

#include "node/peer_registry.hpp"

namespace tolvex::node {
namespace {

common::PeerNodeRecord peer(const char* id, float vram, std::chrono::seconds age, bool seed = false) {
  common::PeerNodeRecord p;
  p.node_id = id;
  p.vram_total_gb = vram;
  p.is_seed = seed;
  p.last_seen_at = common::utc_now() - age;
  return p;
}

TEST(PeerRegistry, SeedEntryRecencyAndTotals) {
  auto r = initial_peer_map(false, 0.5f, "seed.example");
  const auto& seed = r.peers.at(kSeedPeerId);
  EXPECT_EQ(seed.endpoint, "seed.example:4040");
  EXPECT_EQ(seed.role, "Seed");
  EXPECT_EQ(seed.public_key, kGenesisRootPublicKey);
  EXPECT_FLOAT_EQ(seed.vram_total_gb, 1.0f);
  EXPECT_EQ(recent_peer_totals(r), (std::pair<std::size_t, float>{1, 1.0f}));

  register_peer(r, peer("a", 0.25f, std::chrono::seconds(899)));
  register_peer(r, peer("b", 0.1f, std::chrono::seconds(0)));
  register_peer(r, peer("old", 5.0f, std::chrono::seconds(901)));
  register_peer(r, peer("old-seed", 2.0f, std::chrono::seconds(100000), true));
  auto [count, vram] = recent_peer_totals(r);
  EXPECT_EQ(count, 4u);
  EXPECT_FLOAT_EQ(vram, 3.4f);  // 1.0 + 0.25 + 0.1 + 2.0 = 3.35, halves away from zero

  register_peer(r, peer("b", 3.0f, std::chrono::seconds(0)));
  EXPECT_EQ(recent_peers(r).size(), 4u);

  EXPECT_FALSE(remove_peer(r, kSeedPeerId));
  EXPECT_TRUE(r.peers.contains(kSeedPeerId));
  EXPECT_TRUE(remove_peer(r, "a"));
  EXPECT_FALSE(remove_peer(r, "a"));
}

TEST(PeerRegistry, SeedEntryIsNeverReplaced) {
  auto r = initial_peer_map(false, 1.0f, "seed.example");
  auto fake = peer(kSeedPeerId, 9.0f, std::chrono::seconds(0));
  fake.endpoint = "203.0.113.9:4040";
  EXPECT_FALSE(register_peer(r, fake));
  EXPECT_EQ(r.peers.at(kSeedPeerId).endpoint, "seed.example:4040");
  EXPECT_TRUE(r.peers.at(kSeedPeerId).is_seed);
}

TEST(PeerRegistry, PeersExpireAsTheClockMoves) {
  common::UtcTime now = common::utc_now();
  common::set_clock_for_tests([&] { return now; });
  auto r = initial_peer_map(false, 1.0f, "seed.example");
  register_peer(r, peer("n1", 2.0f, std::chrono::seconds(0)));
  EXPECT_EQ(recent_peer_totals(r), (std::pair<std::size_t, float>{2, 3.0f}));
  now += std::chrono::seconds(900);  // exactly 900 s: still recent
  EXPECT_EQ(recent_peers(r).size(), 2u);
  now += std::chrono::nanoseconds(1);
  EXPECT_EQ(recent_peer_totals(r), (std::pair<std::size_t, float>{1, 1.0f}));  // the seed entry stays
  common::set_clock_for_tests({});
}

}  // namespace
}  // namespace tolvex::node
