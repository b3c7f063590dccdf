#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/process.hpp"

namespace tolvex::common {
namespace {

namespace asio = boost::asio;
using Outcome = ProcessResult::Outcome;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(Process, OutcomesTable) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    ProcessOptions options;
    Outcome outcome;
    int exit_code;
    std::string out;
  };
  ProcessOptions with_input;
  with_input.stdin_data = std::string(300000, 'x') + "end";  // larger than a pipe buffer
  ProcessOptions short_limit;
  short_limit.timeout = 200ms;
  ProcessOptions long_limit;
  long_limit.timeout = 10s;
  ProcessOptions small_cap;
  small_cap.max_output = 1000;
  ProcessOptions env;
  env.extra_env = {{"TOLVEX_COMPUTE_THREADS", "3"}};
  const Case cases[] = {
      {"cat", {}, with_input, Outcome::Exited, 0, with_input.stdin_data},
      {"sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, Outcome::Exited, 3, "out\n"},
      {"sh", {"-c", "kill -TERM $$"}, {}, Outcome::Signaled, -1, ""},
      {"sleep", {"5"}, short_limit, Outcome::TimedOut, -1, ""},
      // Closes its output, then ends by itself within its limit.
      {"sh", {"-c", "echo early; exec >&- 2>&-; sleep 0.3; exit 4"}, long_limit, Outcome::Exited, 4, "early\n"},
      {"sh", {"-c", "head -c 100000 /dev/zero; true"}, small_cap, Outcome::OutputTooLarge, -1, std::string(1000, '\0')},
      {"sh", {"-c", "printf %s \"$TOLVEX_COMPUTE_THREADS\""}, env, Outcome::Exited, 0, "3"},
      {"no-such-program-here", {}, {}, Outcome::SpawnFailed, -1, ""},
      {"sh", {"-c", "printf 'a b'"}, {}, Outcome::Exited, 0, "a b"},
      // Exits without reading its input: the write fails with a broken pipe,
      // which must not stop this process.
      {"true", {}, with_input, Outcome::Exited, 0, ""},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_process_blocking(c.program, c.args, c.options);
    EXPECT_EQ(r.outcome, c.outcome) << c.program;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.program;
    EXPECT_EQ(r.out, c.out) << c.program;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.program;  // killed, not waited out
  }
  EXPECT_EQ(run_process_blocking("sh", {"-c", "echo oops >&2"}).err, "oops\n");
  EXPECT_FALSE(run_process_blocking("no-such-program-here", {}).spawn_error.empty());
}

// A child that closes its standard output and error and lives on is still
// bound by its limit: the run ends at the limit with the child killed and
// reaped, and while runs wait for such children the threads that run them stay
// free for other work. On each context, as many children as it has threads
// pass a short limit early, and one more child has a longer limit; a timer set
// between the two limits must fire before that last run ends.
TEST(Process, ChildThatClosedItsOutputIsStoppedAtItsLimitWithoutHoldingAThread) {
  constexpr auto kShort = 300ms;
  constexpr auto kLong = 2s;
  constexpr auto kBetween = 1s;
  for (int threads : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << threads << " thread(s)");
    asio::io_context io(threads);
    const auto start = Clock::now();
    struct Run {
      std::chrono::milliseconds limit;
      ProcessResult result;
      Clock::duration took{};
      bool reaped = false;
    };
    std::vector<Run> runs(threads + 1, Run{kShort, {}, {}, false});
    runs.back().limit = kLong;
    // Prints its process id, closes its output, and lives 30 s.
    const std::vector<std::string> args{"-c", "echo $$; exec >&- 2>&-; exec sleep 30"};
    for (auto& run : runs) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            ProcessOptions o;
            o.timeout = run.limit;
            run.result = co_await run_process("sh", args, o);
            run.took = Clock::now() - start;
            const pid_t pid = run.result.out.empty() ? -1 : std::stoi(run.result.out);
            // Reaped, not a zombie: kill() still finds a child that has ended unreaped.
            run.reaped = pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
          },
          asio::detached);
    }
    asio::steady_timer between(io, kBetween);
    std::optional<Clock::duration> fired;
    between.async_wait([&](boost::system::error_code) { fired = Clock::now() - start; });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();

    for (const auto& run : runs) {
      EXPECT_EQ(run.result.outcome, Outcome::TimedOut) << run.result.err;
      EXPECT_TRUE(run.reaped) << "child of " << run.result.out;
      EXPECT_GE(run.took, run.limit);
      EXPECT_LT(run.took, 15s) << "waited for the child, which lives 30 s";
    }
    ASSERT_TRUE(fired);
    EXPECT_LT(*fired, 15s) << "the timer waited behind a child";
    EXPECT_LT(*fired, runs.back().took) << "the timer waited behind a child";
  }
}

TEST(Process, CurlStartsWithQuietFlag) {
  std::string path = std::string(TOLVEX_SOURCE_DIR "/tests/fakebin:") + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  ProcessResult r = run_curl_blocking({"-s", "--fail", "https://example.invalid/x; rm -rf /"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "-q\n-s\n--fail\nhttps://example.invalid/x; rm -rf /\n");
}

// Whatever this process holds open, with or without close-on-exec (a stream
// library's file, a socket as Asio makes them), a child sees its three
// standard streams and nothing else.
TEST(Process, ChildSeesOnlyItsStandardStreams) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int high = ::fcntl(file, F_DUPFD, 200);
  const int marked = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(file >= 0 && socket >= 0 && high >= 200 && marked >= 0);
  // The directory the shell's pattern reads is closed again before the loop runs.
  const std::string list_open =
      "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ] && [ -e \"$f\" ]; then echo \"$n\"; fi; done";
  ProcessOptions with_input;
  with_input.stdin_data = "in";
  ProcessResult r = run_process_blocking("sh", {"-c", list_open + "; cat"}, with_input);
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "in");  // listed nothing; standard input still arrives
  for (int fd : {file, socket, high, marked}) ::close(fd);
}

}  // namespace
}  // namespace tolvex::common
