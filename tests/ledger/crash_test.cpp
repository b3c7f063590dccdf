#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

// A child saves in a loop and reports each acknowledged change on a pipe; it
// is killed with SIGKILL at a random moment. Whatever the moment, the ledger
// must open and hold every acknowledged change.
TEST(CrashSafety, KilledSaveLoopAlwaysLeavesAnOpenableLedger) {
  auto dir = testing::make_scratch_dir();
  const auto db = dir / "tolvex_ledger.db";
  std::mt19937 rng(20261214);
  std::set<std::string> acknowledged;

  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto l = Ledger::open(db, testing::test_options());
      if (!l) ::_exit(2);
      for (int i = 0;; ++i) {
        std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        if (!l->register_contributor(id, i % 2 == 0)) ::_exit(3);
        std::string line = id + "\n";
        if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      }
    }
    ::close(fds[1]);
    ::usleep(std::uniform_int_distribution<int>(2'000, 40'000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with status " << WEXITSTATUS(status);

    std::string acks;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    for (std::size_t start = 0, nl; (nl = acks.find('\n', start)) != std::string::npos; start = nl + 1)
      acknowledged.insert(acks.substr(start, nl - start));

    auto reopened = Ledger::open(db, testing::test_options());
    ASSERT_TRUE(reopened) << "round " << round << ": " << reopened.error().to_string();
    for (const auto& id : acknowledged) ASSERT_TRUE(reopened->get_account(id)) << "round " << round << " lost " << id;
  }
  EXPECT_GT(acknowledged.size(), 25u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvex::ledger
