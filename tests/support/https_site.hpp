// A local HTTPS site (tests/fixtures/https/https_site.py, python3 standard
// library) standing in for an outside service: it serves the files under
// root() with a throw-away certificate made by openssl for "localhost",
// 127.0.0.1 and any extra host names; curl trusts it through
// CURL_CA_BUNDLE=cert(). Faults per path (an error status, a cut body, a
// delay, a hang) are set with fault(). The server stops when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tolvex::testing {

class HttpsSite {
 public:
  // `port` 0 picks a free one.
  explicit HttpsSite(const std::filesystem::path& dir, const std::vector<std::string>& extra_names = {},
                     std::uint16_t port = 0)
      : dir_(dir) {
    std::filesystem::create_directories(root());
    std::string names = "DNS:localhost,IP:127.0.0.1";
    for (const auto& n : extra_names) names += ",DNS:" + n;
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                      "subjectAltName=" + names + " -keyout " + (dir / "key.pem").string() + " -out " +
                      cert().string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{"/usr/bin/python3", TOLVEX_SOURCE_DIR "/tests/fixtures/https/https_site.py",
                                  std::to_string(port), cert().string(), (dir / "key.pem").string(),
                                  root().string(), log().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    char c;
    while (spawned && line.size() < 64 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    if (line.starts_with("ready ")) {
      port_ = static_cast<std::uint16_t>(std::stoul(line.substr(6)));
      ok_ = true;
    }
  }
  ~HttpsSite() {
    if (stdin_ >= 0) ::close(stdin_);  // the server stops when its input ends
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);  // a handler may be hanging on purpose
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HttpsSite(const HttpsSite&) = delete;
  HttpsSite& operator=(const HttpsSite&) = delete;

  static bool available() {
    return std::filesystem::exists("/usr/bin/python3") && std::system("openssl version >/dev/null 2>&1") == 0;
  }

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }

  // Places a file the site serves at `path` (such as "/assets/index-abc.js").
  void put(const std::string& path, const std::string& bytes) const {
    auto file = root() / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Sets the faults, path -> JSON object text ({"status": 404}, {"cut": 10}, ...).
  void faults(const std::map<std::string, std::string>& by_path) const {
    std::ostringstream out;
    out << "{";
    const char* sep = "";
    for (const auto& [path, fault] : by_path) {
      out << sep << "\"" << path << "\": " << fault;
      sep = ", ";
    }
    out << "}";
    auto tmp = root() / ".faults.json.tmp";
    std::ofstream(tmp) << out.str();
    std::filesystem::rename(tmp, root() / ".faults.json");
  }
  // "GET <path>" lines, one per request received, oldest first.
  std::vector<std::string> requests() const {
    std::ifstream in(log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path log() const { return dir_ / "requests.log"; }

  std::filesystem::path dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvex::testing
