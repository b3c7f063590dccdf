// A node held to an open-files limit (soft = hard, as a service manager or
// container sets it): a limit that leaves too few descriptors to serve ends
// the start with the start-up failure before the node says it is online; a
// node whose descriptors are all taken by connections answers each connection
// that waits to be accepted with a status line at once, rather than leaving
// it waiting with no byte until a descriptor frees, and serves as before once
// they are released. However many connections a client holds, they never take
// the descriptors the node's own work needs: a change it relays to its seed
// reaches the seed, or is answered 503 to be tried again, never made here
// alone (for the next sync to erase) nor answered 400.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "integration/seed_pair.hpp"

namespace tolvex::integration {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtime takes descriptors of its own (it tells whether
// memory is readable through a pipe), so at the limit it reports faults that
// are not there.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kOnline = "Node Status:                   ONLINE";
const std::string kGatewayEnd = "Remote Phone/LAN:";
constexpr char kHealth[] = "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

struct LimitedNode {
  TempDir tmp;
  std::uint16_t port = testing::closed_port();
  NodeProcess node;
  std::string out;

  explicit LimitedNode(unsigned open_files)
      : node({"--seed", "--headless", "--data-dir", (tmp.path / "data").string(), "--port", std::to_string(port)},
             {{"PATH", "/usr/bin:/bin"}}, tmp.path / "stderr.txt",
             {"/usr/bin/prlimit", "--nofile=" + std::to_string(open_files), "--"}) {
    out = node.read_until(kGatewayEnd);
  }
  bool online() const { return out.find(kGatewayEnd) != std::string::npos; }
};

// While it lives, this process may open as many descriptors as its hard
// limit allows (the connections a test holds to fill a node's); the soft
// limit is given back when it goes.
class OwnLimitRaised {
 public:
  OwnLimitRaised() {
    ::getrlimit(RLIMIT_NOFILE, &own_);
    const rlimit raised{own_.rlim_max, own_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~OwnLimitRaised() { ::setrlimit(RLIMIT_NOFILE, &own_); }
  OwnLimitRaised(const OwnLimitRaised&) = delete;
  OwnLimitRaised& operator=(const OwnLimitRaised&) = delete;
  rlim_t limit() const { return own_.rlim_max; }

 private:
  rlimit own_{};
};

// The status line of the reply to `request` on a new connection ("" when the
// connection ended without one, or nothing came within the wait).
std::string status_line_of(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
  testing::RawClient client(port, wait);
  if (!client.connected()) return {};
  client.send(request);
  const std::string reply = client.read_all();
  return reply.substr(0, reply.find("\r\n"));
}

TEST(DescriptorLimit, AStartWithTooFewDescriptorsToServeFailsBeforeItIsOnline) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  // 34 left a node listening and answering nothing; 40 served until a few
  // requests held the last descriptors.
  for (const unsigned limit : {34u, 40u}) {
    SCOPED_TRACE(limit);
    LimitedNode n(limit);
    const std::optional<int> ended = n.node.wait_status_within(30s);
    ASSERT_TRUE(ended) << "the start neither failed nor ended: " << n.out << n.node.error_text();
    ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended) << ": " << n.node.error_text();
    EXPECT_EQ(WEXITSTATUS(*ended), 101);
    // Which part of the start found no descriptor depends on how many the
    // process was given already open.
    EXPECT_TRUE(n.node.error_text().starts_with("Failed to start ")) << n.node.error_text();
    EXPECT_NE(n.node.error_text().find("Too many open files"), std::string::npos) << n.node.error_text();
    EXPECT_EQ(n.out.find(kOnline), std::string::npos) << n.out;
  }
}

TEST(DescriptorLimit, AtItsLimitANodeAnswersEachWaitingConnectionAndServesOnceDescriptorsFree) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  constexpr unsigned kLimit = 256;
  const OwnLimitRaised raised;
  if (raised.limit() < 2 * kLimit) GTEST_SKIP() << "this process may not open enough connections";

  LimitedNode n(kLimit);
  if (!n.online()) GTEST_SKIP() << "a node with this many event loops needs more than " << kLimit << " descriptors";
  ASSERT_EQ(status_line_of(n.port, kHealth, 10s), "HTTP/1.1 200 OK") << n.node.error_text();

  // Connections that send part of a head and wait: the node holds a
  // descriptor for each until the head's deadline, more than it has.
  std::vector<std::unique_ptr<testing::RawClient>> holders;
  for (unsigned i = 0; i < kLimit + 64; ++i) {
    auto c = std::make_unique<testing::RawClient>(n.port, 10s);
    ASSERT_TRUE(c->connected());
    c->send("GET / HTTP/1.1\r\nHost: localhost\r\n");
    holders.push_back(std::move(c));
  }
  // Those past the limit were answered, not left waiting.
  std::size_t turned_away = 0;
  for (auto it = holders.rbegin(); it != holders.rend() && turned_away < 32; ++it) {
    if (!(*it)->read_all().starts_with("HTTP/1.1 503 ")) break;
    ++turned_away;
  }
  EXPECT_EQ(turned_away, 32u) << n.node.error_text();

  // A request while every descriptor is held: a status line at once (the wait
  // ends long before the held connections' deadline would free any).
  EXPECT_EQ(status_line_of(n.port, kHealth, 10s), "HTTP/1.1 503 Service Unavailable") << n.node.error_text();

  holders.clear();
  std::string served;
  for (int attempt = 0; attempt < 50 && served != "HTTP/1.1 200 OK"; ++attempt) {
    served = status_line_of(n.port, kHealth, 10s);
    if (served != "HTTP/1.1 200 OK") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(served, "HTTP/1.1 200 OK") << n.node.error_text();
  EXPECT_FALSE(n.node.wait_status_within(0ms)) << n.node.error_text();
}

TEST(DescriptorLimit, ConnectionsHeldToFillAnOrdinaryNodeNeverCostARelayedChangeItsPlaceAtTheSeed) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  if (!seed_pair::inside())
    return seed_pair::run_self_inside(
        "DescriptorLimit.ConnectionsHeldToFillAnOrdinaryNodeNeverCostARelayedChangeItsPlaceAtTheSeed");
  constexpr unsigned kLimit = 256;
  constexpr int kChanges = 8;
  const OwnLimitRaised raised;
  if (raised.limit() < 2 * kLimit) GTEST_SKIP() << "this process may not open enough connections";

  seed_pair::SeedPair pair(1, {}, {}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit), "--"});
  if (!pair.up()) GTEST_SKIP() << "a node with this many event loops needs more than " << kLimit << " descriptors";
  const auto feedback = [](int i) {
    const std::string body = R"({"user_id":"anonymous","category":"General","message":"held )" + std::to_string(i) +
                             R"("})";
    return "POST /api/feedback HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };

  // Changes begun (all but the body's last byte), then more connections than
  // the node's limit, each sending half a head and waiting; then the changes
  // are finished.
  std::vector<std::unique_ptr<testing::RawClient>> changes;
  for (int i = 0; i < kChanges; ++i) {
    changes.push_back(std::make_unique<testing::RawClient>(seed_pair::kNodePort, 20s));
    const std::string request = feedback(i);
    ASSERT_TRUE(changes.back()->send(request.substr(0, request.size() - 1)));
  }
  std::vector<std::unique_ptr<testing::RawClient>> holders;
  for (unsigned i = 0; i < kLimit + 64; ++i) {
    holders.push_back(std::make_unique<testing::RawClient>(seed_pair::kNodePort, 10s));
    holders.back()->send("GET / HTTP/1.1\r\nHost: localhost\r\n");
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kChanges; ++i) changes[i]->send(feedback(i).substr(feedback(i).size() - 1));
  std::vector<int> first;
  for (auto& c : changes) {
    const auto reply = testing::Reply::parse(c->read_all());
    // Done, or to be tried again: never the caller's fault.
    EXPECT_TRUE(reply.status == 200 || reply.status == 503) << reply.raw;
    first.push_back(reply.status);
  }
  holders.clear();

  // Every change answered 200 stands at the seed; every one answered 503 goes
  // through when tried again; each stands there once.
  for (int i = 0; i < kChanges; ++i) {
    int status = first[i];
    for (int attempt = 0; attempt < 50 && status == 503; ++attempt) {
      std::this_thread::sleep_for(100ms);
      status = http_post(seed_pair::kNodePort, "/api/feedback",
                         feedback(i).substr(feedback(i).find("\r\n\r\n") + 4)).status;
    }
    EXPECT_EQ(status, 200) << "change " << i;
  }
  std::map<std::string, int> at_seed;
  const json::Value listed = seed_pair::get_json(seed_pair::kSeedPort, "/api/feedback");
  ASSERT_TRUE(listed.find("entries") && listed.find("entries")->is_array()) << pair.errors();
  for (const auto& e : listed.find("entries")->as_array())
    if (const auto* m = e.get_string("message")) ++at_seed[*m];
  for (int i = 0; i < kChanges; ++i) EXPECT_EQ(at_seed["held " + std::to_string(i)], 1) << "change " << i;
}

}  // namespace
}  // namespace tolvex::integration
