// A seed node killed with SIGKILL at random moments while transfers stream in:
// after every kill and restart the saved ledger and the audit log agree (each transfer in
// the ledger has its record, no record names a transfer the ledger lacks, the
// chain holds), and every transfer answered 200 is in the ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "support/audit_invariant.hpp"

namespace tolvex::integration {
namespace {

TEST(AuditCrash, KilledMidTransfersTheLedgerAndTheAuditLogAgree) {
  TempDir tmp;
  const auto data = tmp.path / "seed";
  std::mt19937 random(std::random_device{}());
  std::size_t acknowledged = 0;

  // Rounds of transfers cut by a kill; the last round only restarts.
  for (int round = 0; round <= 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::uint16_t port = testing::closed_port();
    std::optional<NodeProcess> node;
    node.emplace(std::vector<std::string>{"--seed", "--headless", "--data-dir", data.string(), "--port",
                                          std::to_string(port)},
                 std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}},
                 tmp.path / fmt::format("stderr-{}.txt", round));
    ASSERT_TRUE(wait_for_ledger(port)) << node->error_text();
    // A group of records written ahead of a ledger save the kill cut short
    // is gone once the node is up again.
    tolvex::testing::expect_ledger_and_audit_agree(data);
    if (round == 5) break;
    if (round == 0) {
      for (const char* body : {R"({"account_id":"amara","password":"pa","mobile":"+15550100"})",
                               R"({"account_id":"bruno","password":"pb","mobile":"+15550101"})"}) {
        auto r = http_post(port, "/api/auth/register", body);
        ASSERT_EQ(r.status, 200) << r.raw;
      }
    }

    // Four senders, two each way, until the node stops answering.
    std::atomic<std::size_t> answered{0};
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s)
      senders.emplace_back([&, s] {
        const std::string body = s % 2 == 0 ? R"({"from":"amara","to":"bruno","amount":1})"
                                            : R"({"from":"bruno","to":"amara","amount":1})";
        for (;;) {
          auto r = http_post(port, "/api/ledger/transfer", body);
          if (r.status == 0) return;
          if (r.status == 200) ++answered;
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(100, 400)(random)));
    node.reset();  // SIGKILL, then reaped
    senders.clear();
    acknowledged += answered;
    EXPECT_GE(tolvex::testing::ledger_transfers(data / "tolvex_ledger.db").size(), acknowledged);
  }
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace tolvex::integration
