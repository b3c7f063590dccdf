#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <vector>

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

// The visitor hands out the stored records themselves (seed records whatever
// their age, others seen within 900 s), in the table's own order, the order
// of recent_peers' copies and of the totals' sum.
TEST(PeerRegistry, RecentRecordsAreVisitedInPlace) {
  common::UtcTime now = common::utc_now();
  common::set_clock_for_tests([&] { return now; });
  auto r = initial_peer_map(false, 1.0f, "seed.example");
  for (std::size_t i = 0; i < 300; ++i) {
    auto p = peer("", 1.0f, std::chrono::seconds(i % 3 == 0 ? 901 : 900), i % 50 == 0);
    p.node_id = "n-" + std::to_string(i);
    register_peer(r, p);
  }
  std::vector<const common::PeerNodeRecord*> visited, expected;
  for_each_recent_peer(r, [&](const common::PeerNodeRecord& p) { visited.push_back(&p); });
  for (const auto& [id, p] : r.peers)
    if (p.is_seed || p.last_seen_at >= now - std::chrono::seconds(900)) expected.push_back(&p);
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(expected.size(), 1u + 200u + 2u);  // the seed entry, the 900 s ones, the seed records of 901 s
  const auto copies = recent_peers(r);
  ASSERT_EQ(copies.size(), expected.size());
  for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i], *expected[i]);
  common::set_clock_for_tests({});
}

// The totals and the address look-up answer as a fresh walk of the table
// would, whatever happened since the last call: peers coming, refreshing
// (with the same figure or another, older or newer, turning seed or not,
// moving address), leaving, the clock moving records out of the window, and
// the clock going back. The figures' float sum depends on the order of the
// additions. A fixed generator seed keeps the sequence the same every run.
TEST(PeerRegistry, TotalsAndLookUpFollowEveryChange) {
  common::UtcTime now = common::utc_now();
  common::set_clock_for_tests([&] { return now; });
  auto r = initial_peer_map(true, 1.0f, "10.0.0.1");
  const char* hosts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::5"};
  auto walk = [&] {
    const common::UtcTime cutoff = now - std::chrono::seconds(900);
    std::size_t count = 0;
    float sum = 0.0f;
    for (const auto& [id, p] : r.peers)
      if (p.is_seed || p.last_seen_at >= cutoff) ++count, sum += p.vram_total_gb;
    return std::pair<std::size_t, float>{count, count == 0 ? 0.0f : std::round(sum * 10.0f) / 10.0f};
  };
  auto walk_finds = [&](std::string_view ip) {
    for (const auto& [id, p] : r.peers)
      if ((p.is_seed || p.last_seen_at >= now - std::chrono::seconds(900)) && endpoint_host(p.endpoint) == ip)
        return true;
    return false;
  };
  auto check = [&](std::size_t step) {
    ASSERT_EQ(recent_peer_totals(r), walk()) << "step " << step;
    for (const char* ip : hosts) ASSERT_EQ(has_recent_peer_at(r, ip), walk_finds(ip)) << "step " << step << " " << ip;
  };

  std::mt19937 random(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const float figures[] = {1.0f, 0.1f, 8.0f, 1.0e7f, 0.0f, -0.0f, 0.35f};
  const int ages_s[] = {-5, 0, 1, 300, 899, 900, 901, 5000};
  for (std::size_t step = 0; step < 20000; ++step) {
    switch (pick(10)) {
      case 0: case 1: case 2: case 3: case 4: {  // a heartbeat, new or again
        auto p = peer("", figures[pick(std::size(figures))], std::chrono::seconds(ages_s[pick(std::size(ages_s))]),
                      pick(20) == 0);
        p.node_id = "n" + std::to_string(pick(40));
        p.endpoint = std::string(hosts[pick(std::size(hosts))]) + ":4040";
        if (p.endpoint[0] == '2') p.endpoint = "[2001:db8::5]:4040";
        register_peer(r, p);
        break;
      }
      case 5:  // the same peer again, figure and place unchanged, seen now
        if (auto it = std::next(r.peers.begin(), static_cast<std::ptrdiff_t>(pick(r.peers.size())));
            it->first != kSeedPeerId) {
          auto p = it->second;
          p.last_seen_at = now;
          register_peer(r, p);
        }
        break;
      case 6: remove_peer(r, "n" + std::to_string(pick(40))); break;
      case 7: now += std::chrono::seconds(pick(3) == 0 ? 120 : 1); break;
      case 8: now += std::chrono::nanoseconds(1); break;
      case 9: if (pick(10) == 0) now -= std::chrono::seconds(200); break;
    }
    check(step);
  }

  // A full table: a new peer pushes out the oldest.
  for (std::size_t i = 0; r.peers.size() <= kMaxPeers; ++i) {
    auto p = peer("", 0.1f, std::chrono::seconds(i % 1000));
    p.node_id = "f" + std::to_string(i);
    p.endpoint = "10.0.0.2:" + std::to_string(i);
    register_peer(r, p);
  }
  check(0);
  for (std::size_t i = 0; i < 50; ++i) {
    auto p = peer("", 0.35f, std::chrono::seconds(0));
    p.node_id = "late" + std::to_string(i);
    p.endpoint = "10.0.0.3:1";
    register_peer(r, p);
    now += std::chrono::seconds(30);
    check(i);
  }
  common::set_clock_for_tests({});
}

// The settlement gate's question: is a recent peer's endpoint host (before
// the last ":", brackets dropped) exactly the caller's address?
TEST(PeerRegistry, EndpointHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.7:4040", "10.0.0.7"},
      {"[2001:db8::5]:4040", "2001:db8::5"},
      {"2001:db8::5", "2001:db8:"},  // a bare IPv6 literal loses its last group
      {"[2001:db8::5]", "[2001:db8:"},
      {"[::1]", "[:"},
      {"host.example", "host.example"},
      {"host.example:", "host.example"},
      {":4040", ""},
      {"[]:4040", ""},
      {"[:1", "["},
      {"", ""},
  };
  for (const auto& [endpoint, host] : cases) EXPECT_EQ(endpoint_host(endpoint), host) << endpoint;
}

TEST(PeerRegistry, RecentPeerAtAnAddress) {
  common::UtcTime now = common::utc_now();
  common::set_clock_for_tests([&] { return now; });
  auto r = initial_peer_map(false, 1.0f, "203.0.113.1");
  auto at = [&](const char* id, const char* endpoint, std::chrono::seconds age = {}) {
    auto p = peer(id, 1.0f, age);
    p.endpoint = endpoint;
    return register_peer(r, p);
  };
  at("a", "10.0.0.7:4040");
  at("v6", "[2001:db8::5]:5000");
  at("old", "10.0.0.8:4040", std::chrono::seconds(901));
  at("edge", "10.0.0.9:4040", std::chrono::seconds(900));
  at("twin-1", "10.0.0.10:1");
  at("twin-2", "10.0.0.10:2", std::chrono::seconds(600));

  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.1", true},  // the built-in seed entry, recent whatever its age
      {"10.0.0.7", true},      {"2001:db8::5", true}, {"10.0.0.8", false}, {"10.0.0.9", true},
      {"10.0.0.10", true},     {"10.0.0.70", false},  {"10.0.0", false},   {"", false},
      {"[2001:db8::5]", false}, {"4040", false},
  };
  for (const auto& [ip, found] : cases) EXPECT_EQ(has_recent_peer_at(r, ip), found) << ip;

  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(has_recent_peer_at(r, "10.0.0.9")) << "past 900 s";
  now += std::chrono::seconds(10000);
  EXPECT_TRUE(has_recent_peer_at(r, "203.0.113.1")) << "the seed entry never expires";
  EXPECT_FALSE(has_recent_peer_at(r, "10.0.0.7"));
  now -= std::chrono::seconds(10000);

  // A peer found again at another address is no longer at the old one; a
  // removed peer is at none; a host stays while any recent peer is there.
  at("a", "10.0.0.70:4040");
  EXPECT_FALSE(has_recent_peer_at(r, "10.0.0.7"));
  EXPECT_TRUE(has_recent_peer_at(r, "10.0.0.70"));
  EXPECT_TRUE(remove_peer(r, "twin-1"));
  EXPECT_TRUE(has_recent_peer_at(r, "10.0.0.10"));
  EXPECT_TRUE(remove_peer(r, "twin-2"));
  EXPECT_FALSE(has_recent_peer_at(r, "10.0.0.10"));
  // An old peer heard from again is recent again.
  at("old", "10.0.0.8:4040");
  EXPECT_TRUE(has_recent_peer_at(r, "10.0.0.8"));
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
