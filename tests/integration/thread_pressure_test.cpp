// A node that cannot make another thread: held to an address-space limit
// (RLIMIT_AS) a little above its size at rest, as a container's memory limit
// holds it, no thread stack fits. Every thread the node needs was made at its
// start, so its requests are still answered, each at least with a status line,
// and once the limit is lifted it answers as before; so does a node held to
// its size at rest and nothing more, whose first requests are the first use of
// its threads' state, or pushed to the limit by a body that cannot fit. A
// start under a limit that leaves no room for its threads, or none to serve
// from, ends with the start-up failure instead of saying it is online.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "integration/node_process.hpp"
#include "integration/seed_pair.hpp"

namespace tolvex::integration {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // its shadow memory takes more address space than any limit here
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
const std::string kOnline = "Node Status:                   ONLINE";
const std::string kGatewayEnd = "Remote Phone/LAN:";

struct Scratch {
  TempDir tmp;
  std::filesystem::path web = tmp.path / "web";
  std::uint16_t port = testing::closed_port();
  Scratch() {
    std::filesystem::create_directories(web);
    std::ofstream(web / "index.html") << "<!doctype html><title>dashboard</title>\n";
  }
  std::vector<std::string> args() const {
    return {"--seed", "--headless", "--data-dir", (tmp.path / "data").string(), "--port", std::to_string(port)};
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", web.string()}};
  }
};

std::uint64_t vm_size(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

void limit_address_space(pid_t pid, rlim_t soft) {
  const rlimit limit{soft, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

// The status line of the reply to `request` on a fresh connection, "" when
// the connection ended without one. The wait is long: only a reply that never
// comes shows.
std::string status_line_of(std::uint16_t port, const std::string& request) {
  testing::RawClient client(port, 30s);
  if (!client.connected()) return {};
  client.send(request);
  const std::string reply = client.read_all();
  return reply.substr(0, reply.find("\r\n"));
}

std::string status_line(std::uint16_t port, const std::string& path) {
  return status_line_of(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

constexpr char kBalance[] = "/api/ledger/balance?account=acct-under-pressure";

std::string register_request(const std::string& account) {
  const std::string body = R"({"account_id":")" + account + R"(","password":"p"})";
  return "POST /api/auth/register HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The status lines of a node's first requests of each kind: a registration
// (random salt, password digest, a ledger change and its save), the dashboard
// (a file opened on the file threads) and a balance.
struct FirstRequests {
  std::string registration, dashboard, balance;
};

FirstRequests first_requests(std::uint16_t port, const std::string& account) {
  FirstRequests r;
  r.registration = status_line_of(port, register_request(account));
  r.dashboard = status_line(port, "/");
  r.balance = status_line(port, "/api/ledger/balance?account=" + account);
  return r;
}

// Each of the first requests got a status line, and the node still runs.
void expect_answered_and_alive(NodeProcess& node, const FirstRequests& r) {
  for (const std::string* line : {&r.registration, &r.dashboard, &r.balance})
    EXPECT_TRUE(line->starts_with("HTTP/1.1 ")) << "[" << *line << "] " << node.error_text();
  const std::optional<int> ended = node.wait_status_within(0ms);
  ASSERT_FALSE(ended) << (WIFSIGNALED(*ended) ? "killed by signal " + std::to_string(WTERMSIG(*ended))
                                              : "exited " + std::to_string(WEXITSTATUS(*ended)))
                      << ": " << node.error_text();
}

// Once the limit is lifted the node answers as any other.
void expect_served_normally(NodeProcess& node, std::uint16_t port, const std::string& account) {
  const FirstRequests r = first_requests(port, account);
  EXPECT_EQ(r.registration, "HTTP/1.1 200 OK") << node.error_text();
  EXPECT_EQ(r.dashboard, "HTTP/1.1 200 OK") << node.error_text();
  EXPECT_EQ(r.balance, "HTTP/1.1 200 OK") << node.error_text();
}

// A start that ended: at once, with the start-up failure and exit status 101,
// before it said it was online (never by a signal, never after going online).
void expect_start_refused(NodeProcess& node, const std::string& out) {
  const std::optional<int> ended = node.wait_status_within(30s);
  ASSERT_TRUE(ended) << "the start neither failed nor went online: " << out << node.error_text();
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << node.error_text();
  EXPECT_EQ(WEXITSTATUS(status), 101) << node.error_text();
  const std::string error = node.error_text();
  EXPECT_TRUE(error.starts_with("Failed to start ") || error.starts_with("Failed building the Runtime: ")) << error;
  EXPECT_EQ(out.find(kOnline), std::string::npos) << out;
}

// The size of a node of this build at rest, with its first requests answered.
std::uint64_t size_at_rest() {
  Scratch s;
  NodeProcess node(s.args(), s.env(), s.tmp.path / "stderr.txt");
  if (node.read_until(kGatewayEnd).find(kGatewayEnd) == std::string::npos) return 0;
  (void)status_line(s.port, kBalance);
  (void)status_line(s.port, "/");
  std::this_thread::sleep_for(500ms);
  return vm_size(node.pid());
}

// Held to its size at rest and nothing more (or one or two MiB more), the
// node's first requests of each kind are its first allocations on threads
// that never ran: the allocator's cache, the random generator and the digest
// state they need were made when those threads started.
TEST(ThreadPressure, RequestsUnderAnAddressSpaceLimitGetAStatusLineAndAreAnsweredOnceItIsLifted) {
  if (kAddressSanitizer) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  for (const std::uint64_t margin : {0 * kMiB, 1 * kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB, 16 * kMiB}) {
    SCOPED_TRACE(margin / kMiB);
    Scratch s;
    NodeProcess node(s.args(), s.env(), s.tmp.path / "stderr.txt");
    ASSERT_NE(node.read_until(kGatewayEnd).find(kGatewayEnd), std::string::npos) << node.error_text();
    ASSERT_TRUE(status_line(s.port, "/api/health").starts_with("HTTP/1.1 200")) << node.error_text();
    limit_address_space(node.pid(), vm_size(node.pid()) + margin);

    EXPECT_TRUE(status_line(s.port, kBalance).starts_with("HTTP/1.1 ")) << node.error_text();
    EXPECT_TRUE(status_line(s.port, "/").starts_with("HTTP/1.1 ")) << node.error_text();
    expect_answered_and_alive(node, first_requests(s.port, "acct-held"));
    // A body as large as the node takes (16 MiB less the head): no room for
    // it, or for its parse, is a status line too.
    const std::string big = register_request("acct-big-" + std::string(16 * kMiB - 4096, 'x'));
    EXPECT_TRUE(status_line_of(s.port, big).starts_with("HTTP/1.1 ")) << node.error_text();
    expect_answered_and_alive(node, first_requests(s.port, "acct-held-after-big"));

    limit_address_space(node.pid(), RLIM_INFINITY);
    EXPECT_EQ(status_line(s.port, kBalance), "HTTP/1.1 404 Not Found") << node.error_text();
    EXPECT_EQ(status_line(s.port, "/"), "HTTP/1.1 200 OK") << node.error_text();
    expect_served_normally(node, s.port, "acct-after-lift");
  }
}

// Started under a limit a little below or just above its size at rest, a
// node either refuses its start (the start-up failure, exit status 101,
// before it says it is online: its threads or its working room did not fit)
// or answers its first requests, each with a status line, and serves as any
// other once the limit is lifted.
TEST(ThreadPressure, FirstRequestsAtTheEdgeOfAStartLimitGetAStatusLineOrTheStartIsRefused) {
  if (kAddressSanitizer) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  const std::uint64_t rest = size_at_rest();
  ASSERT_GT(rest, 64 * kMiB);
  for (const std::int64_t offset_mib : {-8, -6, -4, -2, -1, 0, 1, 2}) {
    SCOPED_TRACE(offset_mib);
    Scratch s;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
    const rlimit tight{
        static_cast<rlim_t>(static_cast<std::int64_t>(rest) + offset_mib * static_cast<std::int64_t>(kMiB)),
        own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);  // the node inherits it
    NodeProcess node(s.args(), s.env(), s.tmp.path / "stderr.txt");
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &own), 0);

    const std::string out = node.read_until(kGatewayEnd);
    if (out.find(kGatewayEnd) == std::string::npos) {
      expect_start_refused(node, out);
      continue;
    }
    expect_answered_and_alive(node, first_requests(s.port, "acct-at-start"));
    limit_address_space(node.pid(), RLIM_INFINITY);
    expect_served_normally(node, s.port, "acct-after-lift");
  }
}

// Started under a limit below what its threads take at rest, the node cannot
// make them all: it ends at once with the start-up failure (a line naming the
// cause, exit status 101) and never says it is online; or, should the room
// have sufficed after all, it serves like any other node.
TEST(ThreadPressure, AStartThatCannotMakeItsThreadsFailsBeforeItIsOnline) {
  if (kAddressSanitizer) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  const std::uint64_t rest = size_at_rest();
  ASSERT_GT(rest, 64 * kMiB);
  for (const std::uint64_t below : {16 * kMiB, 48 * kMiB}) {
    SCOPED_TRACE(below / kMiB);
    Scratch s;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
    const rlimit tight{rest - below, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);  // the node inherits it
    NodeProcess node(s.args(), s.env(), s.tmp.path / "stderr.txt");
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &own), 0);

    const std::string out = node.read_until(kGatewayEnd);
    if (out.find(kGatewayEnd) != std::string::npos) {
      EXPECT_EQ(status_line(s.port, kBalance), "HTTP/1.1 404 Not Found") << node.error_text();
      EXPECT_EQ(status_line(s.port, "/"), "HTTP/1.1 200 OK") << node.error_text();
      continue;
    }
    // Its output ended: the process ends (a start that hangs shows here).
    expect_start_refused(node, out);
  }
}

// An ordinary node passes a ledger change on to its seed, which it finds by
// name: the name is looked up on threads made at start, so under the limit the
// change still reaches the seed, and the seed's answer comes back.
TEST(ThreadPressure, AChangeRelayedToTheSeedByNameUnderTheLimitGetsAStatusLine) {
  if (kAddressSanitizer) GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
  if (!seed_pair::inside()) {
    seed_pair::run_self_inside("ThreadPressure.AChangeRelayedToTheSeedByNameUnderTheLimitGetsAStatusLine");
    return;
  }
  seed_pair::SeedPair pair;
  ASSERT_TRUE(pair.up()) << pair.errors();
  const std::string body = R"({"from":"acct-a","to":"acct-b","amount":1})";
  const std::string transfer = "POST /api/ledger/transfer HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                               "application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The seed knows neither account.
  const std::string refused = "HTTP/1.1 400 Bad Request";
  limit_address_space(pair.node_pid(), vm_size(pair.node_pid()) + 4 * kMiB);
  EXPECT_EQ(status_line_of(seed_pair::kNodePort, transfer), refused) << pair.errors();
  limit_address_space(pair.node_pid(), RLIM_INFINITY);
  EXPECT_EQ(status_line_of(seed_pair::kNodePort, transfer), refused) << pair.errors();
}

}  // namespace
}  // namespace tolvex::integration
