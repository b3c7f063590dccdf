#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "common/own_strand.hpp"

extern char** environ;

namespace tolvex::common {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxErr = 64 * 1024;

struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  void close_all() {
    for (int* p : {in, out, err})
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) {
          ::close(p[k]);
          p[k] = -1;
        }
  }
};

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : o.extra_env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts the child; on success the parent keeps in[1], out[0], err[0].
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& o,
                           Pipes& p, std::string& error) {
  if (::pipe2(p.in, O_CLOEXEC) != 0 || ::pipe2(p.out, O_CLOEXEC) != 0 || ::pipe2(p.err, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    p.close_all();
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  // Nothing of the node beyond the three standard streams: a descriptor
  // opened without close-on-exec (a stream library's file, a socket between
  // its creation and its marking on another thread) would otherwise live as
  // long as the child. In the child, glibc closes them with close_range and
  // falls back to walking /proc/self/fd; the spawn fails rather than start a
  // child that could keep them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions (the node ignores SIGPIPE).
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // Its own process group, so a time-out or an output overrun can stop the
  // child together with anything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p.in[0]);
  ::close(p.out[1]);
  ::close(p.err[1]);
  p.in[0] = p.out[1] = p.err[1] = -1;
  if (rc != 0) {
    error = std::strerror(rc);
    p.close_all();
    return std::nullopt;
  }
  return pid;
}

void finish_status(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.outcome = ProcessResult::Outcome::Exited;
    r.exit_code = WEXITSTATUS(status);
  } else {
    r.outcome = ProcessResult::Outcome::Signaled;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

asio::awaitable<void> read_all(asio::posix::stream_descriptor& d, std::string& out, std::size_t cap, bool& over,
                               pid_t pid) {
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (out.size() + n > cap) {
        out.append(buf, cap - out.size());
        over = true;
        // Stop the child now so its other pipes close and the readers finish.
        kill_group(pid);
        co_return;
      }
      out.append(buf, n);
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> read_err(asio::posix::stream_descriptor& d, std::string& out) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && out.size() < kMaxErr) out.append(buf, std::min(n, kMaxErr - out.size()));
    if (ec) co_return;
  }
}

asio::awaitable<void> write_in(asio::posix::stream_descriptor& d, const std::string& data) {
  if (!data.empty()) co_await asio::async_write(d, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  d.close(ignored);
}

// A descriptor that becomes readable once the child has ended (Linux 5.3 and
// later); -1 where the kernel offers none.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the child has ended, then reaps it and gives its wait status.
// No thread is held meanwhile: the wait is on `pidfd` (readable once the child
// has ended, so the reaping waitpid finds it ended), or without one a look
// every 10 ms. Empty when the wait is cancelled first: the child is then
// neither waited for nor reaped.
asio::awaitable<std::optional<int>> reap_when_ended(pid_t pid, asio::posix::stream_descriptor* pidfd) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return status;
    if (r < 0 && errno != EINTR) co_return 0;  // not ours to reap (already reaped elsewhere)
    if (r < 0) continue;
    boost::system::error_code ec;
    if (pidfd) {
      std::tie(ec) = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (!ec && ::waitpid(pid, &status, WNOHANG) == pid) co_return status;
      // A descriptor that says ended too early (or fails) would spin: look by time from here on.
      if (ec != asio::error::operation_aborted) pidfd = nullptr;
    } else {
      poll.expires_after(std::chrono::milliseconds(10));
      std::tie(ec) = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
  }
}

// Runs the child to its end. Its output and its time limit race each other,
// so this runs on a strand or a single-threaded context (see own_strand.hpp).
asio::awaitable<ProcessResult> run_child(std::string program, std::vector<std::string> args, ProcessOptions options) {
  ProcessResult r;
  Pipes p;
  auto pid = spawn(program, args, options, p, r.spawn_error);
  if (!pid) co_return r;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex, p.in[1]), out(ex, p.out[0]), err(ex, p.err[0]);
  p.in[1] = p.out[0] = p.err[0] = -1;
  // Opened at once, while the child is surely ours (it is reaped only here).
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (int fd = open_pidfd(*pid); fd >= 0) pidfd.emplace(ex, fd);
  asio::posix::stream_descriptor* ended = pidfd ? &*pidfd : nullptr;

  // The child's streams until they close, then its end. A child may close its
  // streams long before it ends; its time limit still holds it.
  std::optional<int> status;  // the child's wait status, once it is reaped
  bool over = false;
  auto io = [&]() -> asio::awaitable<void> {
    co_await (write_in(in, options.stdin_data) && read_all(out, r.out, options.max_output, over, *pid) &&
              read_err(err, r.err));
    status = co_await reap_when_ended(*pid, ended);
  };

  if (options.timeout) {
    asio::steady_timer timer(ex, *options.timeout);
    co_await (io() || timer.async_wait(asio::use_awaitable));
  } else {
    co_await io();
  }
  if (!status) {
    // Past its limit: the child and whatever it started are killed, and it is
    // reaped once it has ended (at once, unless the kernel is slow to let it
    // go), waiting as above without holding a thread. Unreaped, its process id
    // and group are still its own. Nothing may cancel this wait, so the child
    // is always reaped.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    kill_group(*pid);
    co_await reap_when_ended(*pid, ended);
    r.outcome = ProcessResult::Outcome::TimedOut;
  } else if (over) {
    r.outcome = ProcessResult::Outcome::OutputTooLarge;
  } else {
    finish_status(*status, r);
  }
  co_return r;
}

}  // namespace

asio::awaitable<ProcessResult> run_process(std::string program, std::vector<std::string> args, ProcessOptions options) {
  // A child that exits before reading all of its input turns our next write
  // into a broken pipe; that must be an error on the write, never a signal
  // that stops the whole process (whatever its caller set up).
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  co_return co_await on_own_strand(run_child(std::move(program), std::move(args), std::move(options)));
}

ProcessResult run_process_blocking(const std::string& program, const std::vector<std::string>& args,
                                   ProcessOptions options) {
  asio::io_context io;
  ProcessResult result;
  asio::co_spawn(io, run_process(program, args, std::move(options)), [&](std::exception_ptr e, ProcessResult r) {
    if (!e) result = std::move(r);
  });
  io.run();
  return result;
}

namespace {
std::vector<std::string> curl_args(std::vector<std::string> args) {
  args.insert(args.begin(), "-q");
  return args;
}
}  // namespace

asio::awaitable<ProcessResult> run_curl(std::vector<std::string> args, ProcessOptions options) {
  co_return co_await run_process("curl", curl_args(std::move(args)), std::move(options));
}

ProcessResult run_curl_blocking(std::vector<std::string> args, ProcessOptions options) {
  return run_process_blocking("curl", curl_args(std::move(args)), std::move(options));
}

}  // namespace tolvex::common
