// Load check of the ledger routes: a real seed process, several clients sending
// credit transfers at once, a watcher asking /api/health all along. For each
// ledger size (accounts, and optionally a history of transactions already in
// the ledger) and each client count it prints transfers/s, and then checks
// that balances were conserved, that the journal and the audit log hold one
// entry per acknowledged transfer and that the audit chain verifies. Beside
// it, the time of one whole-ledger save of the starting document, per MB.
//
//   tolvex-ledger-load [--clients 1,8,64] [--seconds S] [--sizes 100,10000,100000] [--history 0,100000]
#include <algorithm>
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
#include "common/ids.hpp"
#include "common/time.hpp"
#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "ledger/ledger.hpp"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

// Every account starts with this balance, so the ledger's total before any load is the account
// count times 1000, e.g. 100 accounts give 100000.
constexpr double kStartBalance = 1000.0;

// Zero-padded to six digits, e.g. 42 gives "load-000042"; the sort order and fixed width hold up
// to 999999 accounts.
std::string account_name(std::size_t i) { return fmt::format("load-{:06}", i); }

// Writes a seed ledger holding `count` funded accounts and `history` past
// transfers between them into `data_dir`; prints how long a save of it takes.
bool prepare_ledger(const std::filesystem::path& data_dir, std::size_t count, std::size_t history) {
  std::filesystem::create_directories(data_dir);
  auto l = ledger::Ledger::open(data_dir / "tolvex_ledger.db");
  if (!l) {
    fmt::print(stderr, "ledger: {}\n", l.error().to_string());
    return false;
  }
  // The test accessor edits the in-memory state directly; operator[] creates each account, and
  // save() below is what writes it to the document.
  auto& state = l->state_for_tests();
  for (std::size_t i = 0; i < count; ++i) {
    auto& a = state.accounts[account_name(i)];
    a.account_id = account_name(i);
    a.balance = kStartBalance;
  }
  const auto now = common::utc_now();
  // History entries are only appended to the transaction list, and balances stay at the start
  // value. Sender and receiver wrap around the accounts: with 100 accounts, entry 99 goes from
  // load-000099 to load-000000.
  for (std::size_t i = 0; i < history; ++i)
    state.transactions.push_back({common::new_id("tx-transfer-"), account_name(i % count),
                                  account_name((i + 1) % count), 1.5, "P2P_USER_CREDIT_TRANSFER", now});
  std::vector<double> times;
  // Five saves of the same document; after sorting, times[2] is their median.
  for (int k = 0; k < 5; ++k) {
    const auto t0 = Clock::now();
    if (!l->save()) return false;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  // Megabytes here are decimal (1e6 bytes), so the ms/MB figure is per million bytes.
  const double mb = static_cast<double>(std::filesystem::file_size(data_dir / "tolvex_ledger.db")) / 1e6;
  fmt::print("{:>7} accounts, {:>6} history: document {:.2f} MB, one save {:.1f} ms (median of 5), {:.1f} ms/MB\n",
             count, history, mb, times[2], times[2] / mb);
  return true;
}

// Sum of every balance in the node's synced ledger, and the account count.
std::pair<double, std::size_t> balance_sum(std::uint16_t port) {
  // Reads the whole ledger over HTTP. A reply without a ledger_state object gives NAN, and NAN
  // makes the conservation check in run_size fail.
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

// A file that cannot be opened counts as zero lines.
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

// One load run on a fresh seed. The ledger is written before the process starts so the seed loads
// it, and both baselines are taken before any worker sends a transfer.
bool run_size(std::size_t accounts, std::size_t history, int clients, int seconds) {
  integration::TempDir tmp;
  const auto data = tmp.path / "seed";
  if (!prepare_ledger(data, accounts, history)) return false;
  const auto port = tolvex::testing::closed_port();
  integration::NodeProcess seed({"--seed", "--headless", "--data-dir", data.string(), "--port", std::to_string(port)},
                                {{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}},
                                tmp.path / "stderr.txt");
  // Waits up to 120 s for the seed to answer ledger requests; a larger ledger takes longer to
  // load.
  if (!integration::wait_for_ledger(port, std::chrono::seconds(120))) {
    fmt::print(stderr, "seed did not start: {}\n", seed.error_text());
    return false;
  }
  const auto journal = data / "tolvex_ledger.wal";
  const auto audit_file = data / "tolvex_audit.jsonl";
  const auto [sum_before, n_before] = balance_sum(port);
  // The journal may already list transfers when the seed starts, so only lines added after this
  // count are compared with the acknowledged transfers.
  const std::size_t journal_before = count_lines_with(journal, "\"tx-transfer-");

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> acknowledged{0}, refused{0}, failed{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      // A fixed seed per client (c * 7919 + accounts) makes each client's sequence of pairs
      // repeatable yet different from the others'.
      std::mt19937_64 rng(static_cast<std::uint64_t>(c) * 7919 + accounts);
      std::uniform_int_distribution<std::size_t> pick(0, accounts - 1);
      while (!stop.load()) {
        std::size_t from = pick(rng), to = pick(rng);
        // Picks with the same sender and receiver are skipped without a request and counted
        // nowhere.
        if (from == to) continue;
        auto r = integration::http_post(port, "/api/ledger/transfer",
                                        fmt::format(R"({{"from":"{}","to":"{}","amount":1.5}})", account_name(from),
                                                    account_name(to)));
        // A 400 counts as refused, which the final check allows. Any other status, including a
        // lost connection, counts as failed and fails the run.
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
      // Only the watcher thread writes this maximum, so the separate load and store do not race.
      if (ms > health_worst_ms.load()) health_worst_ms = ms;
      // Asks for health every 100 ms, so the answered count is roughly ten per second of the run.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  watcher.join();
  // Measured after every worker has joined, so requests still in flight when stop was set count in
  // both the total and the time.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  const auto [sum_after, n_after] = balance_sum(port);
  const std::size_t journal_lines = count_lines_with(journal, "\"tx-transfer-") - journal_before;
  const std::size_t audit_transfers = count_lines_with(audit_file, "\"P2P_CREDIT_TRANSFER\"");
  auto verified = audit::verify_audit_log(audit_file);
  const bool chain_ok = verified && !verified->first_break;
  // Relative tolerance: with 100 accounts the sum is 100000 and may drift by at most 1e-4. The
  // account count must also be unchanged.
  const bool sum_ok = n_before == n_after && std::fabs(sum_after - sum_before) <= 1e-9 * std::fabs(sum_before);

  fmt::print("{:>7} accounts {:>6} history {:>3} clients {:>8.1f} transfers/s  ({} acknowledged, {} refused, {} failed "
             "in {:.1f} s)\n",
             accounts, history, clients, static_cast<double>(acknowledged) / elapsed, acknowledged.load(),
             refused.load(), failed.load(), elapsed);
  fmt::print("          health: {} answered, {} missed, slowest {} ms\n", health_ok.load(), health_missed.load(),
             health_worst_ms.load());
  fmt::print("          balances conserved: {} (before {:.6f}, after {:.6f})\n", sum_ok ? "yes" : "NO", sum_before,
             sum_after);
  fmt::print("          journal lines {} / audit records {} / acknowledged {}: {}\n", journal_lines,
             audit_transfers, acknowledged.load(),
             journal_lines == acknowledged && audit_transfers == acknowledged ? "match" : "MISMATCH");
  fmt::print("          audit chain: {}\n", chain_ok ? "verifies" : "BROKEN");
  // True only when every check holds, including no missed health probe and no failed transfer.
  return sum_ok && chain_ok && health_missed == 0 && failed == 0 && journal_lines == acknowledged &&
         audit_transfers == acknowledged;
}

// Splits on commas, e.g. "1,8,64" gives {1, 8, 64}. An empty item, as from a trailing comma or an
// empty string, reaches std::stoul and throws.
std::vector<std::size_t> number_list(const std::string& list) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at <= list.size();) {
    auto comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(std::stoul(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

// Flags are read in pairs. An unknown flag and its value are ignored, as is a last flag with no
// value.
int main(int argc, char** argv) {
  int seconds = 10;
  std::vector<std::size_t> clients{1, 8, 64}, sizes{100, 10000, 100000}, histories{0};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--clients") clients = number_list(argv[i + 1]);
    else if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (flag == "--sizes") sizes = number_list(argv[i + 1]);
    else if (flag == "--history") histories = number_list(argv[i + 1]);
  }
  bool all_ok = true;
  for (auto history : histories)
    for (auto n : sizes)
      for (auto c : clients) all_ok = run_size(n, history, static_cast<int>(c), seconds) && all_ok;
  fmt::print("{}\n", all_ok ? "all checks passed" : "SOME CHECKS FAILED");
  // The exit status is 1 if any run failed a check.
  return all_ok ? 0 : 1;
}
