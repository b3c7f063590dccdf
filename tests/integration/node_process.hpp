// Starts the real tolvex-node executable as a child process with its standard
// output on a pipe and its standard error in a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/net_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::integration {

inline std::filesystem::path node_binary() { return std::filesystem::path(TOLVEX_BINARY_DIR) / "tolvex-node"; }

using testing::TempDir;

class NodeProcess {
 public:
  // `launcher`: a command line the node binary is run through (for instance
  // "ip netns exec <name>"); empty runs the binary itself.
  NodeProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
              const std::filesystem::path& stderr_file, std::vector<std::string> launcher = {})
      : stderr_file_(stderr_file) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::close(out[0]);
      std::vector<std::string> envs;
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> argv, envp;
      std::string bin = node_binary().string();
      for (auto& l : launcher) argv.push_back(l.data());
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~NodeProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads standard output until it holds `marker` (or the output ends); a
  // generous bound only keeps a broken build from hanging the suite.
  std::string read_until(const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_;
  }

  // Waits for the exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The raw wait status once the process has ended within `limit`; nothing
  // while it still runs (it is killed when the NodeProcess goes).
  std::optional<int> wait_status_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(20000);
    }
  }

  pid_t pid() const { return pid_; }

  std::string error_text() const {
    std::ifstream in(stderr_file_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
  std::filesystem::path stderr_file_;
};

// One HTTP GET on a fresh connection; the whole reply (empty when refused).
inline std::string http_get(std::uint16_t port, const std::string& path) {
  testing::RawClient client(port, std::chrono::seconds(60));
  if (!client.connected()) return {};
  client.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return client.read_all();
}

}  // namespace tolvex::integration
