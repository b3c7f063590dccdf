#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/process.hpp"

namespace tolvex::common {
namespace {

using Outcome = ProcessResult::Outcome;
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
  ProcessOptions small_cap;
  small_cap.max_output = 1000;
  ProcessOptions env;
  env.extra_env = {{"TOLVEX_COMPUTE_THREADS", "3"}};
  const Case cases[] = {
      {"cat", {}, with_input, Outcome::Exited, 0, with_input.stdin_data},
      {"sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, Outcome::Exited, 3, "out\n"},
      {"sh", {"-c", "kill -TERM $$"}, {}, Outcome::Signaled, -1, ""},
      {"sleep", {"5"}, short_limit, Outcome::TimedOut, -1, ""},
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
