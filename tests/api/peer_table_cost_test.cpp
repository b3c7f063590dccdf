// What a request that reads the peer table costs must not grow with the table:
// the totals of a heartbeat, a disconnect and the network statistics, and the
// seed's settlement gate, read the table in place. Allocations are counted by
// replacing the global allocation functions of this test binary (which the
// other tests of the binary can also tell to refuse large blocks:
// support/refusing_heap.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "node/peer_registry.hpp"
#include "support/api_node.hpp"
#include "support/refusing_heap.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; the compiler, seeing a pointer from
// operator new reach free once the delete is inlined, would warn otherwise.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = tolvex::testing::refusing_heap::allocate(n);
  if (!p) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
// The library's temporary buffers (a stable sort's) come from the nothrow
// form: it must pair with the delete above too.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = tolvex::testing::refusing_heap::allocate(n);
  if (p) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace tolvex::api {
namespace {

using testing::ApiNode;

// kMaxPeers peers beside the seed entry, every text longer than a string
// keeps in place, all seen just now.
void fill_table(ApiNode& node) {
  node.state->peers->with([](node::PeerRegistry& p) {
    for (std::size_t i = 0; i < node::kMaxPeers; ++i) {
      const std::string n = std::to_string(i);
      common::PeerNodeRecord r;
      r.node_id = "node-" + n + std::string(100, 'n');
      r.public_key = std::string(100, 'k') + n;
      r.endpoint = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":" + std::string(200, '4');
      r.role = "Compute-" + std::string(40, 'r');
      r.vram_total_gb = 0.5f;
      r.last_seen_at = common::utc_now();
      ASSERT_TRUE(node::register_peer(p, std::move(r)));
    }
  });
}

TEST(PeerTableCost, RequestsReadingTheTableDoNotCopyIt) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    const char* peer;
    int status;
  } cases[] = {
      {"heartbeat", "POST", "/api/network/heartbeat", R"({"node_id":"probe","vram_total_gb":2})", "10.0.0.7", 200},
      {"disconnect", "POST", "/api/network/disconnect", R"({"node_id":"nobody"})", "10.0.0.7", 200},
      {"stats", "GET", "/api/network/stats", "", "10.0.0.7", 200},
      // A caller the seed does not know is looked up among every peer.
      {"settlement", "POST", "/api/ledger/settle-compute", "{}", "10.9.9.9", 403},
  };
  ApiNode seed(/*is_seed=*/true);
  auto allocations = [&](const Case& c) {
    // The first call warms what a first call sets up (the handler pool, the
    // probe's own entry); the second is counted.
    EXPECT_EQ(seed.call(c.method, c.target, c.body, c.peer).status, c.status) << c.name;
    const std::size_t before = g_allocations.load();
    auto r = seed.call(c.method, c.target, c.body, c.peer);
    const std::size_t used = g_allocations.load() - before;
    EXPECT_EQ(r.status, c.status) << c.name;
    return used;
  };
  std::size_t on_empty[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) on_empty[i] = allocations(cases[i]);
  fill_table(seed);
  ASSERT_EQ(seed.call("GET", "/api/network/stats").body.find("active_nodes_count")->as_uint(), node::kMaxPeers + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A copy of the table would take several allocations per peer.
    EXPECT_LE(allocations(cases[i]), on_empty[i] + 64) << cases[i].name << " (" << on_empty[i] << " on the empty table)";
  }
}

}  // namespace
}  // namespace tolvex::api
