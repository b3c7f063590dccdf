// Child processes run with an argument vector (never through a shell), with
// standard input fed from memory, standard output and error captured without
// deadlock, a time limit after which the child is killed, and the child always
// reaped. run_process awaits the child's end on its caller's executor: none of
// its threads is held while the child runs, whether the child's output is open
// or closed. The curl wrapper adds the flags every curl run starts with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::common {

struct ProcessOptions {
  std::string stdin_data;                                      // written, then the pipe is closed
  // None: wait for the child as long as it runs. Else the child is killed when
  // this passes, also one that has closed its output and lives on.
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_output = 64u << 20;                          // more standard output than this is a failure
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) the inherited environment
};

struct ProcessResult {
  enum class Outcome { Exited, Signaled, TimedOut, OutputTooLarge, SpawnFailed };
  Outcome outcome = Outcome::SpawnFailed;
  int exit_code = -1;       // Exited
  int signal = 0;           // Signaled
  std::string out;          // standard output
  std::string err;          // standard error (first 64 KiB)
  std::string spawn_error;  // SpawnFailed: the system's description

  bool ok() const { return outcome == Outcome::Exited && exit_code == 0; }
};

// Looks `program` up on PATH. Runs on a strand of its own over the calling
// coroutine's executor, so any executor will do, one that several threads run
// included.
boost::asio::awaitable<ProcessResult> run_process(std::string program, std::vector<std::string> args,
                                                  ProcessOptions options = {});

// Blocking form for callers that run on a thread of their own.
ProcessResult run_process_blocking(const std::string& program, const std::vector<std::string>& args,
                                   ProcessOptions options = {});

// curl with "-q" first (no user configuration file is read), then `args`.
boost::asio::awaitable<ProcessResult> run_curl(std::vector<std::string> args, ProcessOptions options = {});
ProcessResult run_curl_blocking(std::vector<std::string> args, ProcessOptions options = {});

}  // namespace tolvex::common
