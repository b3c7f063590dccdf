// The ordinary node's two exchanges with the seed that keep its ledger copy in
// line: the whole-ledger sync and the relay of one ledger-changing request.
//
// Both try the seed's ports in order on fresh connections and do nothing on the
// seed itself. They reach the node's ledger only through the hooks of
// SeedLink, so the server, the node's loops and the mesh can all call them.
// `link` must outlive the call; its hooks may run on any I/O thread, several at
// once, and must take the locks they need themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolvex::common {

struct SeedLink {
  bool is_seed = false;
  std::string host;                               // the built-in seed host name
  std::vector<std::uint16_t> ports{40083, 4040};  // tried in this order
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds reply_timeout{6000};
  // Installs the seed's "ledger_state" as the local ledger (reading it, running
  // the genesis checks and saving, under the ledger lock); false when refused.
  std::function<bool(const json::Value& ledger_state)> replace_ledger;
  // Records whether the last sync reached the seed (and when).
  std::function<void(bool connected)> set_seed_connected;
};

// The SeedLink of a deployment build: the built-in seed host, ports 40083 and
// 4040, 4 s to connect and 6 s for a reply. Hooks are left empty.
SeedLink default_seed_link(bool is_seed);

struct SeedAnswer {
  std::uint16_t status = 200;
  json::Value body;
};

// GET /api/ledger/sync on each port until one reply with "success": true and a
// "ledger_state" is installed by replace_ledger; then set_seed_connected(true).
// When every port failed, set_seed_connected(false). Nothing on the seed.
boost::asio::awaitable<void> ledger_sync_from_seed(const SeedLink& link);

// POSTs `body` to `path` on the seed. The first port whose reply has a blank
// line and a JSON body gives the answer; after a 200 the sync has run (whatever
// its outcome) before this returns. Nothing on the seed or when no port gave a
// usable answer. A status code outside 100..999 cannot be passed on and counts
// as an unusable answer.
boost::asio::awaitable<std::optional<SeedAnswer>> relay_ledger_request_to_seed(const SeedLink& link, std::string path,
                                                                               std::string body);

}  // namespace tolvex::common
