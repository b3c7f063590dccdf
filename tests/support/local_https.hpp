// The loopback HTTPS server of tests/fixtures/https for tests of code that
// reaches outside web services through curl: canned answers by path prefix
// (set_routes), a log of the requests it got, a throw-away certificate that
// curl trusts through CURL_CA_BUNDLE=cert(). Stops when the object goes.
// A fixed port and extra certificate names let it stand in for an outside
// host inside a private network namespace (port 443, a hosts-file name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_server.hpp"

namespace tolvex::testing {

class LocalHttps {
 public:
  explicit LocalHttps(const std::filesystem::path& dir, std::uint16_t port = 0,
                      const std::vector<std::string>& extra_names = {})
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    set_routes("{}");
    if (!make_throwaway_cert(dir, extra_names)) return;
    port_ = port != 0 ? port : closed_port();
    server_ = std::make_unique<PythonServer>(
        TOLVEX_SOURCE_DIR "/tests/fixtures/https/https_server.py",
        std::vector<std::string>{std::to_string(port_), cert().string(), (dir / "key.pem").string(), dir.string()});
  }

  bool ok() const { return server_ && server_->ok(); }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", to stand in for an outside host name.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }

  // The routes object (see https_server.py), read anew by every request.
  void set_routes(const std::string& routes_json) {
    std::ofstream(dir_ / "routes.json.tmp") << routes_json;
    std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
  }
  // "<path> <user agent>" per request, oldest first.
  std::vector<std::string> requests() const {
    std::ifstream in(dir_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<PythonServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tolvex::testing
