// The local SMTP server of tests/fixtures/smtp (python3-aiosmtpd) for mail
// tests: STARTTLS with a throw-away certificate made by openssl (curl trusts it
// through CURL_CA_BUNDLE=cert()), one account, every accepted message saved as
// an .eml file under dir/inbox. The server stops when the object goes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/python_server.hpp"

namespace tolvex::testing {

class LocalSmtp {
 public:
  LocalSmtp(const std::filesystem::path& dir, const std::string& user, const std::string& password) : dir_(dir) {
    std::filesystem::create_directories(dir / "inbox");
    if (!make_throwaway_cert(dir)) return;
    port_ = closed_port();
    server_ = std::make_unique<PythonServer>(
        TOLVEX_SOURCE_DIR "/tests/fixtures/smtp/smtp_server.py",
        std::vector<std::string>{std::to_string(port_), cert().string(), (dir / "key.pem").string(), user, password,
                                 (dir / "inbox").string()});
  }
  LocalSmtp(const LocalSmtp&) = delete;
  LocalSmtp& operator=(const LocalSmtp&) = delete;

  // python3-aiosmtpd is a Debian package the setup script installs; tests skip without it.
  static bool available() {
    return std::filesystem::exists("/usr/bin/python3") &&
           std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
  }

  bool ok() const { return server_ && server_->ok(); }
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
  std::unique_ptr<PythonServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tolvex::testing
