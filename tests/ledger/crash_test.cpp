#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>
#include <random>
#include <set>
#include <thread>

#include "ledger/shared_ledger.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

// Reports one acknowledged change on the pipe; false when the write failed.
bool acknowledge(int fd, const std::string& id) {
  std::string line = id + "\n";
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The child's save loop: each change is reported once the ledger says it is durable.
using SaveLoop = void (*)(const std::filesystem::path& db, int round, int ack_fd);

[[noreturn]] void one_by_one(const std::filesystem::path& db, int round, int ack_fd) {
  auto l = Ledger::open(db, testing::test_options());
  if (!l) ::_exit(2);
  for (int i = 0;; ++i) {
    std::string id = fmt::format("r{}-{}", round, i);
    if (!l->register_contributor(id, i % 2 == 0)) ::_exit(3);
    if (!acknowledge(ack_fd, id)) ::_exit(4);
  }
}

// Several threads send grouped changes; each waits for its answer.
[[noreturn]] void grouped(const std::filesystem::path& db, int round, int ack_fd) {
  auto l = Ledger::open(db, testing::test_options());
  if (!l) ::_exit(2);
  auto started = SharedLedger::start(std::move(*l));
  if (!started) ::_exit(2);
  SharedLedger& shared = **started;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        std::string id = fmt::format("r{}-t{}-{}", round, t, i);
        std::promise<Ledger::Result> answer;
        shared.change([&](Ledger& ledger) {
          if (!ledger.register_contributor(id, i % 2 == 0)) ::_exit(3);
        },
                      [&](Ledger::Result r) { answer.set_value(std::move(r)); });
        if (!answer.get_future().get()) ::_exit(5);
        if (!acknowledge(ack_fd, id)) ::_exit(4);
      }
    });
  }
  for (auto& t : threads) t.join();
  ::_exit(6);
}

// A child saves in a loop and reports each acknowledged change on a pipe; it
// is killed with SIGKILL at a random moment. Whatever the moment, the ledger
// must open and hold every acknowledged change.
void kill_save_loop_and_reopen(SaveLoop loop) {
  tolvex::testing::TempDir scratch{testing::scratch_root()};
  const auto dir = scratch.path;
  const auto db = dir / "tolvex_ledger.db";
  std::mt19937 rng(20261214);
  std::set<std::string> acknowledged;

  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      loop(db, round, fds[1]);
    }
    ::close(fds[1]);
    // Kill only once the child is saving, at a random moment after its first acknowledgement.
    std::string acks;
    char buf[4096];
    while (acks.find('\n') == std::string::npos) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      acks.append(buf, static_cast<std::size_t>(n));
    }
    ::usleep(std::uniform_int_distribution<int>(0, 15'000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with status " << WEXITSTATUS(status);

    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    for (std::size_t start = 0, nl; (nl = acks.find('\n', start)) != std::string::npos; start = nl + 1)
      acknowledged.insert(acks.substr(start, nl - start));

    auto reopened = Ledger::open(db, testing::test_options());
    ASSERT_TRUE(reopened) << "round " << round << ": " << reopened.error().to_string();
    for (const auto& id : acknowledged) ASSERT_TRUE(reopened->get_account(id)) << "round " << round << " lost " << id;
  }
  EXPECT_GE(acknowledged.size(), 20u);
}

TEST(CrashSafety, KilledSaveLoopAlwaysLeavesAnOpenableLedger) { kill_save_loop_and_reopen(one_by_one); }

TEST(CrashSafety, KilledGroupCommitLoopKeepsEveryAnsweredChange) { kill_save_loop_and_reopen(grouped); }

}  // namespace
}  // namespace tolvex::ledger
