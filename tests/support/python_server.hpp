// A python3 fixture server run as a child for tests: a throw-away TLS
// certificate for localhost and 127.0.0.1 made by openssl (clients trust it
// through CURL_CA_BUNDLE), a free loopback port, the script started with its
// arguments and awaited until it prints "ready". The server stops when its
// standard input closes, which the destructor does before reaping it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/net_support.hpp"

extern char** environ;

namespace tolvex::testing {

// Writes dir/cert.pem and dir/key.pem, valid one day for localhost, 127.0.0.1
// and the extra host names.
inline bool make_throwaway_cert(const std::filesystem::path& dir, const std::vector<std::string>& extra_names = {}) {
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& n : extra_names) names += ",DNS:" + n;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=" + names + " -keyout " +
                    (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

class PythonServer {
 public:
  PythonServer() = default;
  // Runs /usr/bin/python3 script args...; ok() once it printed "ready".
  PythonServer(const std::string& script, const std::vector<std::string>& script_args) {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{"/usr/bin/python3", script};
    args.insert(args.end(), script_args.begin(), script_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];  // kept open: the server may still write its line end
    char buf[5] = {};
    ok_ = spawned && ::read(stdout_, buf, 5) == 5 && std::string(buf, 5) == "ready";
  }
  ~PythonServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

}  // namespace tolvex::testing
