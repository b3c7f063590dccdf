// Load check of the ledger routes: a real seed process, several clients sending
// credit transfers at once, a watcher asking /api/health all along. For each
// ledger size (accounts) it prints transfers/s and then checks that balances
// were conserved, that the journal and the audit log hold one entry per
// acknowledged transfer and that the audit chain verifies.
//
//   tolvex-ledger-load [--clients N] [--seconds S] [--sizes 100,10000,100000]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "audit/audit_log.hpp"
#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "ledger/ledger.hpp"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

constexpr double kStartBalance = 1000.0;

std::string account_name(std::size_t i) { return fmt::format("load-{:06}", i); }

// Writes a seed ledger holding `count` funded accounts into `data_dir`.
bool prepare_ledger(const std::filesystem::path& data_dir, std::size_t count) {
  std::filesystem::create_directories(data_dir);
  auto l = ledger::Ledger::open(data_dir / "tolvex_ledger.db");
  if (!l) {
    fmt::print(stderr, "ledger: {}\n", l.error().to_string());
    return false;
  }
  auto& accounts = l->state_for_tests().accounts;
  for (std::size_t i = 0; i < count; ++i) {
    auto& a = accounts[account_name(i)];
    a.account_id = account_name(i);
    a.balance = kStartBalance;
  }
  return l->save().has_value();
}

// Sum of every balance in the node's synced ledger, and the account count.
std::pair<double, std::size_t> balance_sum(std::uint16_t port) {
  auto r = integration::http_exchange(port, "GET", "/api/ledger/sync");
  const auto* st = r.body.find("ledger_state");
  if (!st || !st->is_object()) return {NAN, 0};
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& [id, a] : st->find("accounts")->as_object()) {
    sum += *a.get_number("balance");
    ++n;
  }
  return {sum, n};
}

std::size_t count_lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

struct RunResult {
  bool ok = true;
};

bool run_size(std::size_t accounts, int clients, int seconds) {
  integration::TempDir tmp;
  const auto data = tmp.path / "seed";
  if (!prepare_ledger(data, accounts)) return false;
  const auto port = tolvex::testing::closed_port();
  integration::NodeProcess seed({"--seed", "--headless", "--data-dir", data.string(), "--port", std::to_string(port)},
                                {{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}},
                                tmp.path / "stderr.txt");
  if (!integration::wait_for_ledger(port, std::chrono::seconds(120))) {
    fmt::print(stderr, "seed did not start: {}\n", seed.error_text());
    return false;
  }
  const auto journal = data / "tolvex_ledger.wal";
  const auto audit_file = data / "tolvex_audit.jsonl";
  const auto [sum_before, n_before] = balance_sum(port);
  const std::size_t journal_before = count_lines_with(journal, "\"tx-transfer-");

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> acknowledged{0}, refused{0}, failed{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(c) * 7919 + accounts);
      std::uniform_int_distribution<std::size_t> pick(0, accounts - 1);
      while (!stop.load()) {
        std::size_t from = pick(rng), to = pick(rng);
        if (from == to) continue;
        auto r = integration::http_post(port, "/api/ledger/transfer",
                                        fmt::format(R"({{"from":"{}","to":"{}","amount":1.5}})", account_name(from),
                                                    account_name(to)));
        if (r.status == 200) ++acknowledged;
        else if (r.status == 400) ++refused;
        else ++failed;
      }
    });
  }
  std::atomic<std::uint64_t> health_ok{0}, health_missed{0};
  std::atomic<std::int64_t> health_worst_ms{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      auto t0 = Clock::now();
      auto r = integration::http_exchange(port, "GET", "/api/health");
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      if (r.status != 0) ++health_ok;  // any HTTP answer counts: the node is serving
      else ++health_missed;
      if (ms > health_worst_ms.load()) health_worst_ms = ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  watcher.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  const auto [sum_after, n_after] = balance_sum(port);
  const std::size_t journal_lines = count_lines_with(journal, "\"tx-transfer-") - journal_before;
  const std::size_t audit_transfers = count_lines_with(audit_file, "\"P2P_CREDIT_TRANSFER\"");
  auto verified = audit::verify_audit_log(audit_file);
  const bool chain_ok = verified && !verified->first_break;
  const bool sum_ok = n_before == n_after && std::fabs(sum_after - sum_before) <= 1e-9 * std::fabs(sum_before);

  fmt::print("{:>7} accounts  {:>8.1f} transfers/s  ({} acknowledged, {} refused, {} failed in {:.1f} s, {} clients)\n",
             accounts, static_cast<double>(acknowledged) / elapsed, acknowledged.load(), refused.load(),
             failed.load(), elapsed, clients);
  fmt::print("          health: {} answered, {} missed, slowest {} ms\n", health_ok.load(), health_missed.load(),
             health_worst_ms.load());
  fmt::print("          balances conserved: {} (before {:.6f}, after {:.6f})\n", sum_ok ? "yes" : "NO", sum_before,
             sum_after);
  fmt::print("          journal lines {} / audit records {} / acknowledged {}: {}\n", journal_lines,
             audit_transfers, acknowledged.load(),
             journal_lines == acknowledged && audit_transfers == acknowledged ? "match" : "MISMATCH");
  fmt::print("          audit chain: {}\n", chain_ok ? "verifies" : "BROKEN");
  return sum_ok && chain_ok && health_missed == 0 && failed == 0 && journal_lines == acknowledged &&
         audit_transfers == acknowledged;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8, seconds = 10;
  std::vector<std::size_t> sizes{100, 10000, 100000};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    else if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (flag == "--sizes") {
      sizes.clear();
      std::string list = argv[i + 1];
      for (std::size_t at = 0; at <= list.size();) {
        auto comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
      }
    }
  }
  bool all_ok = true;
  for (auto n : sizes) all_ok = run_size(n, clients, seconds) && all_ok;
  fmt::print("{}\n", all_ok ? "all checks passed" : "SOME CHECKS FAILED");
  return all_ok ? 0 : 1;
}
