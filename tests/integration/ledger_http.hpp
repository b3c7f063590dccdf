// Raw HTTP exchanges with a running node (one request per connection, as a
// browser or curl would send it) and the wait for its port to answer.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "integration/node_process.hpp"
#include "support/http_reply.hpp"
#include "support/net_support.hpp"

namespace tolvex::integration {

using testing::Reply;

// Status 0 when the connection is refused.
inline Reply http_exchange(std::uint16_t port, const std::string& method, const std::string& path,
                           const std::string& body = "") {
  testing::RawClient client(port, std::chrono::seconds(60));
  if (!client.connected()) return {};
  client.send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  return Reply::parse(client.read_all());
}

inline Reply http_post(std::uint16_t port, const std::string& path, const std::string& body) {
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
