#include <gtest/gtest.h>

#include "node/peer_registry.hpp"
#include "seed/seed_roads.hpp"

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
  EXPECT_EQ(seed.endpoint, "seed.example:" + std::to_string(seed::kNodePort));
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
  EXPECT_EQ(r.peers.at(kSeedPeerId).endpoint, "seed.example:" + std::to_string(seed::kNodePort));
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

// Texts no real peer has are not kept, whichever field carries them; a text
// at its cap is.
TEST(PeerRegistry, RecordsWithOverlongTextsAreNotKept) {
  struct Case {
    const char* field;
    std::size_t cap;
    std::string common::PeerNodeRecord::*member;
  } cases[] = {
      {"node_id", kMaxPeerIdBytes, &common::PeerNodeRecord::node_id},
      {"public_key", kMaxPeerKeyBytes, &common::PeerNodeRecord::public_key},
      {"endpoint", kMaxPeerEndpointBytes, &common::PeerNodeRecord::endpoint},
      {"role", kMaxPeerRoleBytes, &common::PeerNodeRecord::role},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = initial_peer_map(false, 1.0f, "seed.example");
    auto at_cap = peer("n-at-cap", 1.0f, std::chrono::seconds(0));
    at_cap.*c.member = std::string(c.cap, 'a');
    EXPECT_TRUE(register_peer(r, at_cap));
    auto over = peer("n-over", 1.0f, std::chrono::seconds(0));
    over.*c.member = std::string(c.cap + 1, 'a');
    EXPECT_FALSE(register_peer(r, over));
    EXPECT_EQ(r.peers.size(), 2u);
    // An over-long record does not replace the kept one either.
    if (c.member != &common::PeerNodeRecord::node_id) {
      over.node_id = "n-at-cap";
      EXPECT_FALSE(register_peer(r, over));
      EXPECT_EQ(r.peers.at("n-at-cap"), at_cap);
    }
  }
}

// A full table makes room by dropping the peer registered least recently
// (by this node, whatever last_seen_at a record carries); refreshing a peer
// keeps it; the built-in seed entry is never dropped, and a removed peer
// frees its place.
TEST(PeerRegistry, AFullTableDropsTheLeastRecentlyRegisteredPeer) {
  auto r = initial_peer_map(false, 1.0f, "seed.example");
  auto id = [](std::size_t i) { return "node-" + std::to_string(i); };
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    // The first peers claim to be the freshest: the claim does not count.
    auto p = peer("", 1.0f, std::chrono::seconds(0));
    p.node_id = id(i);
    p.last_seen_at = common::utc_now() + std::chrono::hours(i < 2 ? 24 : 0);
    ASSERT_TRUE(register_peer(r, p));
  }
  ASSERT_EQ(r.peers.size(), kMaxPeers + 1);

  auto refreshed = peer("", 1.0f, std::chrono::seconds(0));
  refreshed.node_id = id(0);
  register_peer(r, refreshed);  // node-0 is now the most recent; node-1 the least
  EXPECT_EQ(r.peers.size(), kMaxPeers + 1) << "a refresh takes no new place";

  auto next = peer("node-new-a", 1.0f, std::chrono::seconds(0));
  EXPECT_TRUE(register_peer(r, next));
  EXPECT_EQ(r.peers.size(), kMaxPeers + 1);
  EXPECT_FALSE(r.peers.contains(id(1)));
  EXPECT_TRUE(r.peers.contains(id(0)));
  EXPECT_TRUE(r.peers.contains(kSeedPeerId));

  next.node_id = "node-new-b";
  register_peer(r, next);
  EXPECT_FALSE(r.peers.contains(id(2)));
  EXPECT_TRUE(r.peers.contains(id(3)));

  EXPECT_TRUE(remove_peer(r, id(3)));
  next.node_id = "node-new-c";
  register_peer(r, next);
  EXPECT_TRUE(r.peers.contains(id(4))) << "the removed peer's place was free";
  EXPECT_EQ(r.peers.size(), kMaxPeers + 1);

  // However many strangers come, the seed entry and the newest peers stay.
  for (std::size_t i = 0; i < kMaxPeers + 10; ++i) {
    next.node_id = "stranger-" + std::to_string(i);
    register_peer(r, next);
  }
  EXPECT_EQ(r.peers.size(), kMaxPeers + 1);
  EXPECT_TRUE(r.peers.contains(kSeedPeerId));
  EXPECT_TRUE(r.peers.contains("stranger-" + std::to_string(kMaxPeers + 9)));
  EXPECT_FALSE(r.peers.contains("stranger-9"));
  EXPECT_TRUE(r.peers.contains("stranger-10"));
}

}  // namespace
}  // namespace tolvex::node
