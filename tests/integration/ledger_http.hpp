// Raw HTTP exchanges with a running node (one request per connection, as a
// browser or curl would send it) and the wait for its port to answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "integration/node_process.hpp"

namespace tolvex::integration {

struct HttpReply {
  int status = 0;
  json::Value body;
  std::string raw;   // the whole reply
  std::string text;  // the body as text
};

inline HttpReply http_exchange(std::uint16_t port, const std::string& method, const std::string& path,
                               const std::string& body = "") {
  HttpReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::write(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (out.raw.size() >= 12 && out.raw.starts_with("HTTP/1.1 ")) out.status = std::stoi(out.raw.substr(9, 3));
  if (auto at = out.raw.find("\r\n\r\n"); at != std::string::npos) {
    out.text = out.raw.substr(at + 4);
    if (auto v = json::parse(out.text)) out.body = std::move(*v);
  }
  return out;
}

inline HttpReply http_post(std::uint16_t port, const std::string& path, const std::string& body) {
  return http_exchange(port, "POST", path, body);
}

// True once the ledger sync answers 200 (within `limit`).
inline bool wait_for_ledger(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_exchange(port, "GET", "/api/ledger/sync").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline double balance_of(std::uint16_t port, const std::string& account) {
  auto r = http_exchange(port, "GET", "/api/ledger/balance?account=" + account);
  auto b = r.body.get_number("balance");
  return b ? *b : -1.0;
}

}  // namespace tolvex::integration
