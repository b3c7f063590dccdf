// The local SMTP server of tests/fixtures/smtp (python3-aiosmtpd) for mail
// tests: STARTTLS with a throw-away certificate made by openssl (curl trusts it
// through CURL_CA_BUNDLE=cert()), one account, every accepted message saved as
// an .eml file under dir/inbox. The server stops when the object goes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/net_support.hpp"

extern char** environ;

namespace tolvex::testing {

class LocalSmtp {
 public:
  LocalSmtp(const std::filesystem::path& dir, const std::string& user, const std::string& password) : dir_(dir) {
    std::filesystem::create_directories(dir / "inbox");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                      (dir / "key.pem").string() + " -out " + cert().string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    port_ = closed_port();
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{"/usr/bin/python3", TOLVEX_SOURCE_DIR "/tests/fixtures/smtp/smtp_server.py",
                                  std::to_string(port_), cert().string(), (dir / "key.pem").string(), user, password,
                                  (dir / "inbox").string()};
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
  ~LocalSmtp() {
    if (stdin_ >= 0) ::close(stdin_);  // the server stops when its input ends
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LocalSmtp(const LocalSmtp&) = delete;
  LocalSmtp& operator=(const LocalSmtp&) = delete;

  // python3-aiosmtpd is a Debian package the setup script installs; tests skip without it.
  static bool available() {
    return std::filesystem::exists("/usr/bin/python3") &&
           std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
  }

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  // The received messages, oldest first.
  std::vector<std::string> messages() const {
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "inbox"))
      if (e.path().extension() == ".eml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvex::testing
