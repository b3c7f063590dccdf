// Credit transfers against real node processes: a seed on its own, and an
// ordinary node relaying to a seed inside a private network namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_log.hpp"
#include "common/deployment.hpp"
#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "ledger/ledger.hpp"
#include "seed/seed_roads.hpp"

namespace tolvex::integration {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::map<std::string, std::string> base_env() {
  return {{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}};
}

std::vector<json::Value> audit_events(const std::filesystem::path& file, const std::string& type) {
  std::ifstream in(file);
  std::vector<json::Value> out;
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (v && v->get_string("event_type") && *v->get_string("event_type") == type) out.push_back(*v);
  }
  return out;
}

// A seed process on a scratch data directory, answering its ledger routes.
class LedgerRoutesProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(wait_for_ledger(port)) << seed.error_text(); }
  TempDir tmp;
  const std::filesystem::path data = tmp.path / "seed";
  const std::uint16_t port = testing::closed_port();
  NodeProcess seed{{"--seed", "--headless", "--data-dir", data.string(), "--port", std::to_string(port)}, base_env(),
                   tmp.path / "stderr.txt"};
};

TEST_F(LedgerRoutesProcess, SeedRegistersSignsInAndTransfers) {

  auto r = http_post(port, "/api/auth/register",
                     R"({"account_id":"amara","password":"pa","email":"amara@x.example","mobile":"+15550100"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const double grant = r.body.find("grant_amount")->as_double();
  ASSERT_GT(grant, 100.0);
  r = http_post(port, "/api/auth/register", R"({"user_id":"bruno","password":"pb"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  r = http_post(port, "/api/auth/login", R"({"identifier":"amara@x.example","credential":"pa"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(*r.body.find("account")->get_string("account_id"), "amara");

  const double reserve = balance_of(port, "reserve:network_operations");
  r = http_post(port, "/api/ledger/transfer", R"({"from":"amara","to":"bruno","amount":100})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.raw.find("\r\nConnection: close\r\n") != std::string::npos);
  EXPECT_DOUBLE_EQ(balance_of(port, "amara"), grant - 100.5);
  EXPECT_DOUBLE_EQ(balance_of(port, "bruno"), 100.0);
  EXPECT_DOUBLE_EQ(balance_of(port, "reserve:network_operations"), reserve + 0.5);

  r = http_exchange(port, "GET", "/api/ledger/transactions?account=bruno");
  ASSERT_EQ(r.status, 200);
  const auto& txs = r.body.find("transactions")->as_array();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(*txs[0].get_string("from_account"), "amara");
  EXPECT_DOUBLE_EQ(*txs[0].get_number("amount"), 100.0);
  // The credits came from the welcome grant, so they stay tagged as such.
  EXPECT_EQ(*txs[0].get_string("tag"), "P2P_USER_CREDIT_TRANSFER_NON_SALEABLE_TAGGED_100");

  const auto audit_file = data / "tolvex_audit.jsonl";
  auto transfers = audit_events(audit_file, "P2P_CREDIT_TRANSFER");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(*transfers[0].get_string("actor"), "amara");
  EXPECT_EQ(transfers[0].find("details")->dump(), R"({"amount":100.0,"to":"bruno"})");
  auto verified = audit::verify_audit_log(audit_file);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->first_break) << verified->first_break->message;
  EXPECT_GE(verified->records, 4u);  // two registrations, a login, the transfer

  // A refusal over the wire: exact status and message, nothing moved.
  r = http_post(port, "/api/ledger/transfer", R"({"from":"bruno","to":"amara","amount":1000})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(*r.body.get_string("error"), "Insufficient funds in account bruno: requested 1005, available 100");
  EXPECT_DOUBLE_EQ(balance_of(port, "bruno"), 100.0);

  // Stored texts are capped: an over-long id or name is a clear 400 and leaves the ledger file as it was.
  const std::string file_before = [&] {
    std::ifstream in(data / "tolvex_ledger.db");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string long_id(129, 'a');
  r = http_post(port, "/api/auth/register", R"({"account_id":")" + long_id + R"(","password":"p"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(*r.body.get_string("error"), "Invariant violation: Account id is too long (at most 128 bytes)");
  r = http_post(port, "/api/auth/register", R"({"account_id":"carla","first_name":")" + std::string(257, 'n') + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(*r.body.get_string("error"), "Invariant violation: First name is too long (at most 256 bytes)");
  EXPECT_EQ(http_exchange(port, "GET", "/api/ledger/balance?account=carla").status, 404);
  std::ifstream after(data / "tolvex_ledger.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), file_before);
}

// Transfers sent by many clients at once share saves. Afterwards the ledger's
// history, the journal and the audit log list the same transfers in the same
// order, every acknowledged transfer is in all three, and replaying that
// history one transfer at a time on the starting state gives the same balances.
TEST_F(LedgerRoutesProcess, ConcurrentTransfersKeepOneOrderEverywhere) {
  const std::vector<std::string> people{"p0", "p1", "p2", "p3", "p4", "p5"};
  for (std::size_t k = 0; k < people.size(); ++k)  // each claims a welcome grant through its mobile number
    ASSERT_EQ(http_post(port, "/api/auth/register",
                        fmt::format(R"({{"account_id":"{}","mobile":"+1555010{}"}})", people[k], k))
                  .status,
              200);
  auto start = http_exchange(port, "GET", "/api/ledger/sync");
  auto start_state = ledger::LedgerState::from_json(*start.body.find("ledger_state"));
  ASSERT_TRUE(start_state) << start_state.error().message;

  std::atomic<int> acknowledged{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 12; ++i) {
        const auto& from = people[static_cast<std::size_t>((c + i) % 6)];
        const auto& to = people[static_cast<std::size_t>((c * 5 + i * 7 + 1) % 6)];
        const int amount = 40 + (c * 37 + i * 11) % 300;
        auto r = http_post(port, "/api/ledger/transfer",
                           fmt::format(R"({{"from":"{}","to":"{}","amount":{}}})", from, to, amount));
        if (r.status == 200) ++acknowledged;
        else if (r.status != 400) ++other;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(other, 0);

  auto end = http_exchange(port, "GET", "/api/ledger/sync");
  auto end_state = ledger::LedgerState::from_json(*end.body.find("ledger_state"));
  ASSERT_TRUE(end_state) << end_state.error().message;
  std::vector<std::string> history, journal, audited;
  for (const auto& t : end_state->transactions)
    if (t.tx_id.starts_with("tx-transfer-"))
      history.push_back(fmt::format("{}>{} {}", t.from_account, t.to_account, t.amount));
  std::ifstream wal(data / "tolvex_ledger.wal");
  for (std::string line; std::getline(wal, line);) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    if (v->get_string("tx_id")->starts_with("tx-transfer-"))
      journal.push_back(fmt::format("{}>{} {}", *v->get_string("from_account"), *v->get_string("to_account"),
                                    *v->get_number("amount")));
  }
  for (const auto& e : audit_events(data / "tolvex_audit.jsonl", "P2P_CREDIT_TRANSFER"))
    audited.push_back(fmt::format("{}>{} {}", *e.get_string("actor"), *e.find("details")->get_string("to"),
                                  *e.find("details")->get_number("amount")));
  EXPECT_EQ(history.size(), static_cast<std::size_t>(acknowledged.load()));
  EXPECT_GT(acknowledged, 20);
  EXPECT_EQ(journal, history);
  EXPECT_EQ(audited, history);
  auto verified = audit::verify_audit_log(data / "tolvex_audit.jsonl");
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->first_break);

  ledger::Ledger one_by_one(*start_state);
  for (const auto& t : end_state->transactions)
    if (t.tx_id.starts_with("tx-transfer-")) {
      ASSERT_TRUE(one_by_one.transfer(t.from_account, t.to_account, t.amount));
    }
  for (const auto& [id, a] : end_state->accounts) {
    EXPECT_EQ(one_by_one.state().accounts.at(id).balance, a.balance) << id;
    EXPECT_EQ(one_by_one.state().accounts.at(id).welcome_grant_balance, a.welcome_grant_balance) << id;
  }
}

// ---- seed and ordinary node in a private network namespace ------------------

// Runs `scenario` in a child process that has its own network and mount
// namespaces, loopback up and a hosts file naming the seed host 127.0.0.1.
// Returns the child's findings; nullopt when namespaces are not permitted.
std::optional<std::string> run_in_private_network(const std::filesystem::path& hosts_file,
                                                  const std::function<std::string()>& scenario) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(77);
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
    ::close(s);
    std::string findings = scenario();
    (void)::write(pipefd[1], findings.data(), findings.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string findings;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) findings.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "scenario process failed\n" + findings;
  return findings;
}

// `count` transfers of 0.01 from amara to bruno sent to `port` at once: how
// many were answered 200.
int transfers_at_once(std::uint16_t port, int count) {
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i)
    clients.emplace_back([&] {
      if (http_post(port, "/api/ledger/transfer", R"({"from":"amara","to":"bruno","amount":0.01})").status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  return ok;
}

#define NOTE_UNLESS(cond, what)    \
  do {                             \
    if (!(cond)) out += what "\n"; \
  } while (0)

TEST(LedgerRelayProcess, OrdinaryNodeRelaysTransfersToTheSeed) {
  TempDir tmp;
  std::ofstream(tmp.path / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << deployment::kSeedHost << "\n";
  auto findings = run_in_private_network(tmp.path / "hosts", [&]() -> std::string {
    std::string out;
    const std::uint16_t seed_port = seed::kSeedPort, node_port = seed::kNodePort;
    NodeProcess seed({"--seed", "--headless", "--data-dir", (tmp.path / "seed").string(), "--port",
                      std::to_string(seed_port)},
                     base_env(), tmp.path / "seed.err");
    NodeProcess node({"--headless", "--data-dir", (tmp.path / "node").string(), "--port", std::to_string(node_port)},
                     base_env(), tmp.path / "node.err");
    if (!wait_for_ledger(seed_port) || !wait_for_ledger(node_port)) return "nodes did not start\n" + seed.error_text();

    auto r = http_post(node_port, "/api/auth/register",
                       R"({"account_id":"amara","password":"pa","mobile":"+15550100"})");
    NOTE_UNLESS(r.status == 200, "relayed registration of amara failed");
    r = http_post(node_port, "/api/auth/register", R"({"account_id":"bruno","password":"pb"})");
    NOTE_UNLESS(r.status == 200, "relayed registration of bruno failed");
    r = http_post(node_port, "/api/ledger/transfer", R"({"from":"amara","to":"bruno","amount":40})");
    if (r.status != 200) return out + "transfer through the ordinary node failed: " + r.raw + "\n";
    NOTE_UNLESS(balance_of(seed_port, "bruno") == 40.0, "the transfer did not land in the seed's ledger");
    NOTE_UNLESS(balance_of(node_port, "bruno") == 40.0, "the ordinary node's copy lacks the transfer");

    auto s = http_exchange(seed_port, "GET", "/api/ledger/sync");
    auto n = http_exchange(node_port, "GET", "/api/ledger/sync");
    const json::Value* ss = s.body.find("ledger_state");
    const json::Value* ns = n.body.find("ledger_state");
    NOTE_UNLESS(ss && ns && ss->is_object(), "a sync reply had no ledger state");
    if (ss && ns && !(*ss == *ns)) out += "ledger copies differ:\nseed " + ss->dump() + "\nnode " + ns->dump() + "\n";
    // The transfer ran on the seed: its audit log has it, the ordinary node's has not.
    NOTE_UNLESS(audit_events(tmp.path / "seed" / "tolvex_audit.jsonl", "P2P_CREDIT_TRANSFER").size() == 1,
                "the seed has no audit record of the transfer");
    NOTE_UNLESS(audit_events(tmp.path / "node" / "tolvex_audit.jsonl", "P2P_CREDIT_TRANSFER").empty(),
                "the ordinary node ran the transfer itself");
    return out;
  });
  if (!findings) GTEST_SKIP() << "private network namespaces are not permitted here (unshare failed)";
  EXPECT_EQ(*findings, "");
}

// Whether the node on `port` counts itself as connected to its seed.
bool seed_connected(std::uint16_t port) {
  return http_exchange(port, "GET", "/api/status").text.find("\"seed_connected\":true") != std::string::npos;
}

// Listens on 127.0.0.1:`port` and passes each connection on to
// 127.0.0.1:`to`, both ways, noting the request line each one began with.
class CountingForwarder {
 public:
  CountingForwarder(std::uint16_t port, std::uint16_t to)
      : to_(to),
        listener_(
            io_.io(), [this](tcp::socket s, tcp::endpoint) { return serve(std::make_shared<tcp::socket>(std::move(s))); },
            port) {}
  // The connections that brought a request line.
  std::size_t total() {
    std::lock_guard g(mutex_);
    return lines_.size();
  }

 private:
  using Socket = std::shared_ptr<tcp::socket>;
  asio::awaitable<void> serve(Socket client) {
    auto upstream = std::make_shared<tcp::socket>(io_.io());
    auto [ec] = co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), to_),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_.io(), pump(upstream, client, false), asio::detached);
    co_await pump(client, upstream, true);
  }
  asio::awaitable<void> pump(Socket from, Socket to, bool note_line) {
    std::string first;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (note_line && n > 0) {
        first.append(buf, n);
        if (auto eol = first.find("\r\n"); eol != std::string::npos) {
          std::lock_guard g(mutex_);
          lines_.push_back(first.substr(0, eol));
          note_line = false;
        }
      }
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        if (wec) ec = wec;
      }
      if (ec) {
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  testing::IoRunner io_{1};  // one thread: both directions of a connection share its sockets
  std::uint16_t to_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  testing::LoopbackListener listener_;  // closed first
};

// A node on the node port whose seed name leads back to itself, its seed's
// first port either passed on to it or closed. With both ports leading back it
// finds out that it is its own seed and acts as one; with the first closed it
// passes over the port that leads back and finds no seed. Either way, changes
// that come at once are each applied once (every one answered 200 is in the
// ledger once, with one audit record), sign-ins work before and after, and
// once it knows, it sends itself nothing it would ask a seed, whatever its
// background roads and callers do (until a port is due to be asked again).
TEST(LedgerRelayProcess, NodeWhoseSeedIsItselfActsAsItsOwnSeed) {
  struct Case {
    const char* name;
    bool through_first_port;  // the seed's first port passes connections on to the node
  } cases[] = {{"through the seed's first port", true}, {"the seed's first port closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::ofstream(tmp.path / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << deployment::kSeedHost << "\n";
    auto findings = run_in_private_network(tmp.path / "hosts", [&]() -> std::string {
      std::string out;
      const std::uint16_t node_port = seed::kNodePort;
      std::optional<CountingForwarder> to_itself;
      if (c.through_first_port) to_itself.emplace(seed::kSeedPort, node_port);
      auto env = base_env();
      env["TOLVEX_HEARTBEAT_SECS"] = "1";
      env["TOLVEX_JOB_POLL_MS"] = "200";
      NodeProcess node({"--headless", "--data-dir", (tmp.path / "node").string(), "--port", std::to_string(node_port)},
                       env, tmp.path / "node.err");
      if (!wait_for_ledger(node_port)) return "node did not start\n" + node.error_text();

      auto r =
          http_post(node_port, "/api/auth/register", R"({"account_id":"amara","password":"pa","mobile":"+15550100"})");
      if (r.status != 200) out += "registration of amara: " + r.raw + "\n";
      r = http_post(node_port, "/api/auth/register", R"({"account_id":"bruno","password":"pb"})");
      if (r.status != 200) out += "registration of bruno: " + r.raw + "\n";
      r = http_post(node_port, "/api/auth/login", R"({"identifier":"amara","credential":"pa"})");
      if (r.status != 200) out += "sign-in before the transfers: " + r.raw + "\n";

      const double amara = balance_of(node_port, "amara"), bruno = balance_of(node_port, "bruno");
      constexpr int kTransfers = 300;
      const int ok = transfers_at_once(node_port, kTransfers);
      if (ok != kTransfers) out += fmt::format("{} of {} transfers answered 200\n", ok, kTransfers);
      const double credited = balance_of(node_port, "bruno") - bruno;
      const double debited = amara - balance_of(node_port, "amara");
      if (std::abs(credited - ok * 0.01) > 1e-6 || std::abs(debited - ok * 0.01005) > 1e-6)
        out += fmt::format("{} transfers of 0.01 answered 200: bruno got {}, amara paid {}\n", ok, credited,
                           debited);
      const auto records = audit_events(tmp.path / "node" / "tolvex_audit.jsonl", "P2P_CREDIT_TRANSFER").size();
      if (records != static_cast<std::size_t>(ok)) out += fmt::format("{} audit records of the transfers\n", records);

      r = http_post(node_port, "/api/auth/login", R"({"identifier":"bruno","credential":"pb"})");
      if (r.status != 200) out += "sign-in after the transfers: " + r.raw + "\n";
      // Every port leading back, it is its own seed, and so reached; with the
      // first port closed, it has passed over the one that led back and found
      // no seed.
      const bool connected = seed_connected(node_port);
      if (connected != c.through_first_port)
        out += fmt::format("seed_connected is {} for a node that is {}its own seed\n", connected,
                           c.through_first_port ? "" : "not ");

      if (to_itself) {
        // What a caller or a background road would ask the seed: none of it
        // reaches the node's seed port any more.
        const std::size_t before = to_itself->total();
        NOTE_UNLESS(http_exchange(node_port, "GET", "/api/updates/manifest").status == 200, "no manifest");
        NOTE_UNLESS(http_exchange(node_port, "GET", "/api/network/bootstrap").status == 200, "no bootstrap");
        NOTE_UNLESS(http_post(node_port, "/api/ledger/donate", R"({"from":"amara","target":"ai_treasury","amount":1})").status == 200,
                    "donation failed");
        std::this_thread::sleep_for(std::chrono::seconds(3));  // heartbeats every second, job polls every 200 ms
        if (const std::size_t after = to_itself->total(); after != before)
          out += fmt::format("{} requests reached the node's seed port after it knew it was its own seed\n",
                             after - before);
      }
      return out;
    });
    if (!findings) GTEST_SKIP() << "private network namespaces are not permitted here (unshare failed)";
    EXPECT_EQ(*findings, "");
  }
}

// Listens on 127.0.0.1:`port` in front of a seed on 127.0.0.1:`seed_port`,
// as an outsider who sees a node's requests to its seed and can reach the
// node would: each request, read whole, is first sent as it stands (request
// id and all) to the node on 127.0.0.1:`node_port`, and only once the node has
// done with that copy is it passed on to the seed, whose answer goes back.
class ReplayingForwarder {
 public:
  ReplayingForwarder(std::uint16_t port, std::uint16_t seed_port, std::uint16_t node_port)
      : seed_port_(seed_port),
        node_port_(node_port),
        listener_(
            io_.io(), [this](tcp::socket s, tcp::endpoint) { return serve(std::make_shared<tcp::socket>(std::move(s))); },
            port) {}
  // The request lines passed on to the seed, in order.
  std::vector<std::string> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }
  // Copies the node answered with at least one byte.
  std::size_t answered_copies() { return answered_copies_.load(); }

 private:
  using Socket = std::shared_ptr<tcp::socket>;
  static asio::awaitable<std::string> read_request(tcp::socket& from) {
    std::string data;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      data.append(buf, n);
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (auto cl = data.find("Content-Length: "); cl != std::string::npos && cl < end)
          length = std::stoul(data.substr(cl + 16));
        if (data.size() >= end + 4 + length) co_return data;
      }
      if (ec) co_return data;
    }
  }
  // Sends `request` to 127.0.0.1:`port`; every byte of the answer.
  asio::awaitable<std::string> ask(std::uint16_t port, const std::string& request) {
    tcp::socket s(io_.io());
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          asio::as_tuple(asio::use_awaitable));
    if (cec) co_return "";
    co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    std::string answer;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      answer.append(buf, n);
      if (ec) co_return answer;
    }
  }
  asio::awaitable<void> serve(Socket client) {
    const std::string request = co_await read_request(*client);
    if (!(co_await ask(node_port_, request)).empty()) ++answered_copies_;
    {
      std::lock_guard g(mutex_);
      lines_.push_back(request.substr(0, request.find("\r\n")));
    }
    const std::string answer = co_await ask(seed_port_, request);
    co_await asio::async_write(*client, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    client->shutdown(tcp::socket::shutdown_both, ignored);
  }

  testing::IoRunner io_{1};
  std::uint16_t seed_port_, node_port_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<std::size_t> answered_copies_{0};
  testing::LoopbackListener listener_;  // closed first
};

// Whether a sync reply's ledger state is the same on both.
bool same_ledger(std::uint16_t a, std::uint16_t b) {
  auto x = http_exchange(a, "GET", "/api/ledger/sync"), y = http_exchange(b, "GET", "/api/ledger/sync");
  const json::Value* xs = x.body.find("ledger_state");
  const json::Value* ys = y.body.find("ledger_state");
  return xs && ys && xs->is_object() && *xs == *ys;
}

// Every request an ordinary node sends its seed is also sent to the node
// itself, request id and all, before the seed answers it: the node drops
// those copies and takes the seed's answers, so each relayed change is applied
// once, at the seed, and the node goes on relaying and syncing.
TEST(LedgerRelayProcess, RequestsRepeatedToTheNodeBeforeTheSeedAnswersChangeNothing) {
  TempDir tmp;
  std::ofstream(tmp.path / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << deployment::kSeedHost << "\n";
  auto findings = run_in_private_network(tmp.path / "hosts", [&]() -> std::string {
    std::string out;
    const std::uint16_t node_port = seed::kNodePort, seed_port = 40090;
    ReplayingForwarder outsider(seed::kSeedPort, seed_port, node_port);
    auto env = base_env();
    env["TOLVEX_HEARTBEAT_SECS"] = "1";
    // The seed answers from the node's first request on: a port whose seed
    // is down, and closed by the forwarder in front of it, is not what this
    // is about.
    NodeProcess seed({"--seed", "--headless", "--data-dir", (tmp.path / "seed").string(), "--port",
                      std::to_string(seed_port)},
                     base_env(), tmp.path / "seed.err");
    if (!wait_for_ledger(seed_port)) return "the seed did not start\n" + seed.error_text();
    NodeProcess node({"--headless", "--data-dir", (tmp.path / "node").string(), "--port", std::to_string(node_port)},
                     env, tmp.path / "node.err");
    if (!wait_for_ledger(node_port)) return "the node did not start\n" + node.error_text();

    for (const char* body : {R"({"account_id":"amara","password":"pa","mobile":"+15550100"})",
                             R"({"account_id":"bruno","password":"pb"})"}) {
      auto r = http_post(node_port, "/api/auth/register", body);
      if (r.status != 200) out += "relayed registration failed: " + r.raw + "\n";
    }
    const double amara = balance_of(seed_port, "amara");
    constexpr int kTransfers = 12;
    if (const int ok = transfers_at_once(node_port, kTransfers); ok != kTransfers)
      out += fmt::format("{} of {} transfers answered 200\n", ok, kTransfers);
    if (std::abs(amara - balance_of(seed_port, "amara") - kTransfers * 0.01005) > 1e-9)
      out += fmt::format("the seed took {} from amara for {} transfers\n", amara - balance_of(seed_port, "amara"),
                         kTransfers);
    if (const auto n = audit_events(tmp.path / "seed" / "tolvex_audit.jsonl", "P2P_CREDIT_TRANSFER").size();
        n != kTransfers)
      out += fmt::format("the seed has {} audit records of {} transfers\n", n, kTransfers);
    NOTE_UNLESS(audit_events(tmp.path / "node" / "tolvex_audit.jsonl", "P2P_CREDIT_TRANSFER").empty(),
                "the node applied transfers itself");
    NOTE_UNLESS(outsider.answered_copies() == 0, "the node answered a copy of its own request");

    // It goes on asking the seed: a relayed transfer after all that, and syncs.
    const auto syncs_before = std::ranges::count(outsider.lines(), std::string("GET /api/ledger/sync HTTP/1.1"));
    auto r = http_post(node_port, "/api/ledger/transfer", R"({"from":"amara","to":"bruno","amount":1})");
    NOTE_UNLESS(r.status == 200, "a later transfer failed");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // heartbeats every second
    const auto syncs = std::ranges::count(outsider.lines(), std::string("GET /api/ledger/sync HTTP/1.1"));
    if (syncs < syncs_before + 2) {
      out += fmt::format("{} syncs reached the seed in 3 s; what it was sent:\n", syncs - syncs_before);
      for (const auto& line : outsider.lines()) out += "  " + line + "\n";
    }
    NOTE_UNLESS(same_ledger(seed_port, node_port), "the node's ledger is not the seed's");
    NOTE_UNLESS(seed_connected(node_port), "the node does not count as connected");
    return out;
  });
  if (!findings) GTEST_SKIP() << "private network namespaces are not permitted here (unshare failed)";
  EXPECT_EQ(*findings, "");
}

// The seed on the node port and an ordinary node on the seed's own port, on
// one host: the node's roads pass over the seed port, which is itself, and
// reach the seed on the node port; what it relays stands there and survives
// the syncs that follow.
TEST(LedgerRelayProcess, ASeedOnTheNodePortIsReachedPastTheNodeOnTheSeedPort) {
  TempDir tmp;
  std::ofstream(tmp.path / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << deployment::kSeedHost << "\n";
  auto findings = run_in_private_network(tmp.path / "hosts", [&]() -> std::string {
    std::string out;
    const std::uint16_t seed_port = seed::kNodePort, node_port = seed::kSeedPort;
    auto env = base_env();
    env["TOLVEX_HEARTBEAT_SECS"] = "1";
    env["TOLVEX_JOB_POLL_MS"] = "200";
    NodeProcess seed({"--seed", "--headless", "--data-dir", (tmp.path / "seed").string(), "--port",
                      std::to_string(seed_port)},
                     base_env(), tmp.path / "seed.err");
    NodeProcess node({"--headless", "--data-dir", (tmp.path / "node").string(), "--port", std::to_string(node_port)},
                     env, tmp.path / "node.err");
    if (!wait_for_ledger(seed_port) || !wait_for_ledger(node_port)) return "nodes did not start\n" + seed.error_text();

    auto r = http_post(node_port, "/api/auth/register", R"({"account_id":"amara","password":"pa","mobile":"+15550100"})");
    NOTE_UNLESS(r.status == 200, "relayed registration failed");
    r = http_post(node_port, "/api/auth/register", R"({"account_id":"bruno","password":"pb"})");
    NOTE_UNLESS(r.status == 200, "relayed registration failed");
    const double amara = balance_of(seed_port, "amara");
    constexpr int kTransfers = 20;
    for (int i = 0; i < kTransfers; ++i) {
      r = http_post(node_port, "/api/ledger/transfer", R"({"from":"amara","to":"bruno","amount":0.5})");
      if (r.status != 200) out += "transfer " + std::to_string(i) + ": " + r.raw + "\n";
    }
    if (const double bruno = balance_of(seed_port, "bruno"); std::abs(bruno - kTransfers * 0.5) > 1e-9)
      out += fmt::format("bruno has {} at the seed after {} transfers of 0.5\n", bruno, kTransfers);
    if (std::abs(amara - balance_of(seed_port, "amara") - kTransfers * 0.5025) > 1e-9)
      out += "amara paid the wrong amount at the seed\n";
    NOTE_UNLESS(audit_events(tmp.path / "node" / "tolvex_audit.jsonl", "P2P_CREDIT_TRANSFER").empty(),
                "the node applied transfers itself");

    std::this_thread::sleep_for(std::chrono::seconds(3));  // a few heartbeats and syncs
    if (const double bruno = balance_of(node_port, "bruno"); std::abs(bruno - kTransfers * 0.5) > 1e-9)
      out += fmt::format("bruno has {} at the node after its syncs\n", bruno);
    NOTE_UNLESS(same_ledger(seed_port, node_port), "the node's ledger is not the seed's");
    NOTE_UNLESS(http_post(node_port, "/api/auth/login", R"({"identifier":"bruno","credential":"pb"})").status == 200,
                "bruno cannot sign in at the node");
    NOTE_UNLESS(seed_connected(node_port), "the node does not count as connected");
    return out;
  });
  if (!findings) GTEST_SKIP() << "private network namespaces are not permitted here (unshare failed)";
  EXPECT_EQ(*findings, "");
}

}  // namespace
}  // namespace tolvex::integration
