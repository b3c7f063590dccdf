// The client side of every exchange a node has with the seed: where the seed
// is, the order its ports are tried in, how long each kind of exchange may take
// and how large its reply may grow, the request bytes, and the exchanges built
// on them (ledger sync and relay, heartbeat and disconnect notices, bootstrap).
// The contributor round speaks through SeedClient::exchange on the port its
// loop picks; the updater asks the seed for the release manifest and the
// model sync for the model's manifest and chunks through first_port with the
// limits of their own settings; the dispatcher forwards a job through
// exchange_first_reachable. The ports and limits of every road start from the
// table in seed_roads.hpp.
//
// Every exchange is one HTTP/1.1 request (common::build_http_request) on a
// fresh TCP connection ("Connection: close"), the reply read until the seed
// closes it. Per port: name look-up and connect share the kind's connect
// time-out, the write gets the same time-out again, and the whole reply read
// is bounded by the kind's reply time-out; a reply that grows past the kind's
// cap counts as a failed read. A read of the seed's state (sync, bootstrap)
// moves on to the next port when a port fails in any of these ways or its
// reply is unusable; the first usable answer wins and no further port is
// tried. A request that changes something on the seed (a relayed ledger
// change, a notice, a job forward) goes out at most once: the next port only
// when the connection or the write to this one failed, never once the request
// was written whole, whatever became of the reply.
//
// A request a node relays or fetches from the seed on a caller's behalf
// carries the relay mark (kRelayMarkField): a node that receives a marked
// request answers it from its own state and never passes it on, so a node
// whose seed name leads back to itself handles such a request once.
//
// A client given the node's OwnRequests (`own`) also puts a fresh request id
// on every request, by which the node's server tells a request that came from
// the node itself (seed/own_requests.hpp): such an exchange ends as
// HttpClientError::BackToSelf, and once one has, the client sends nothing
// more to that port (every exchange with it ends so at once). A road that
// ends at such a port does itself what it would have asked the seed for; once
// every port leads back, the node acts as its own seed and asks nothing.
//
// Lifetime and threads: SeedClient and SeedLink are plain values, filled once
// (by the node from its network configuration, by tests pointing at loopback)
// and then only read. Their const members may run from any thread, any number
// at once; they keep no state between calls but in the node's OwnRequests
// they share (thread-safe). A member
// coroutine refers to its object, which must outlive the call; the free
// coroutines below that take a SeedClient by value hold their own copy. The
// SeedLink hooks may run on any I/O thread, several at once, and take the
// locks they need themselves; no lock is held while waiting on the seed.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "seed/own_requests.hpp"
#include "seed/seed_roads.hpp"
#include "seed/sync_gate.hpp"

namespace tolvex::seed {

// The head field that marks a request relayed or fetched by a node.
inline constexpr std::string_view kRelayMarkName = "X-Tolvex-Relayed";
inline constexpr std::string_view kRelayMarkField = "X-Tolvex-Relayed: 1";

// common::build_http_request with the relay mark as the last head field.
std::string marked_request(std::string_view method, std::string_view host, std::string_view path,
                           std::optional<std::string_view> body);

// The time-outs and reply caps of the roads a SeedClient takes, from their
// rows in kSeedRoads (tests shorten them).
struct SeedLimits {
  using Options = common::HttpExchangeOptions;
  using ms = std::chrono::milliseconds;
  Options ledger_sync = kSeedRoads.ledger_sync.limits;
  Options ledger_relay = kSeedRoads.ledger_relay.limits;
  Options heartbeat = kSeedRoads.heartbeat.limits;
  Options disconnect = kSeedRoads.disconnect.limits;
  Options bootstrap = kSeedRoads.bootstrap.limits;
  Options job_poll = kSeedRoads.job_poll.limits;
  Options job_submit = kSeedRoads.job_submit.limits;

  // Every kind with these two time-outs and its usual cap (tests).
  static SeedLimits with_timeouts(ms connect, ms reply);
};

struct SeedClient {
  std::string host;  // the seed's host name (also the "Host" header)
  std::vector<std::uint16_t> ports{kSeedPorts.begin(), kSeedPorts.end()};
  SeedLimits limits;
  // The node's own requests, when it tells whether `host` leads back to it
  // (none: never; the model sync, which a seed also runs against its own name).
  std::shared_ptr<OwnRequests> own;

  SeedClient() = default;
  explicit SeedClient(std::string seed_host) : host(std::move(seed_host)) {}
  SeedClient(std::string seed_host, std::vector<std::uint16_t> seed_ports, SeedLimits seed_limits = {})
      : host(std::move(seed_host)), ports(std::move(seed_ports)), limits(seed_limits) {}

  using Raw = std::expected<std::string, common::HttpClientError>;

  // Whether a request of this client to `port` came back to its own node.
  bool leads_back(std::uint16_t port) const { return own && own->led_back(host, port); }
  // Whether every port leads back: the seed is the node itself.
  bool leads_back() const { return own && own->led_back_on_all(host, ports); }

  // One exchange with host:port: every byte of the reply, or why it failed.
  // The reply is read into `into`'s storage (see common::http_exchange).
  // With `own`, the request carries a fresh request id, and the exchange is
  // BackToSelf when the request reached the node's own server, or at once,
  // sending nothing, once host:port has led back.
  boost::asio::awaitable<Raw> exchange(std::uint16_t port, std::string request, common::HttpExchangeOptions kind,
                                       std::string into = {}) const;

  // Runs `attempt(port)` (a coroutine giving std::optional<T>) for each port in
  // order; the first port that gives a value ends the loop. Nothing when every
  // port gave nothing.
  template <class Attempt>
  auto first_port(Attempt attempt) const -> std::invoke_result_t<Attempt&, std::uint16_t> {
    for (std::uint16_t port : ports)
      if (auto answer = co_await attempt(port)) co_return answer;
    co_return std::nullopt;
  }

  // Sends `request` to each port in order until one could be reached (its
  // connect succeeded): that port's outcome, whatever it is. Connect when no
  // port could be reached.
  boost::asio::awaitable<Raw> exchange_first_reachable(std::string request, common::HttpExchangeOptions kind) const;

  // Sends `request` to each port in order until one takes it whole (its
  // connect and write succeeded): that port's outcome, whatever it is (a reply
  // time-out included). A request written whole is never sent again. The last
  // port's Connect or Write when none took it (Connect without ports).
  boost::asio::awaitable<Raw> send_once(std::string request, common::HttpExchangeOptions kind) const;

  // Sends `request` to each port in order; `read(raw reply bytes)` gives a
  // std::optional<T>, and the first port whose exchange succeeded and whose
  // reply `read` accepts wins.
  template <class Read>
  auto first_answer(std::string request, common::HttpExchangeOptions kind, Read read) const
      -> boost::asio::awaitable<std::invoke_result_t<Read&, std::string_view>> {
    using Answer = std::invoke_result_t<Read&, std::string_view>;
    co_return co_await first_port([&](std::uint16_t port) -> boost::asio::awaitable<Answer> {
      auto raw = co_await exchange(port, request, kind);
      if (!raw) co_return std::nullopt;
      co_return read(std::string_view(*raw));
    });
  }
};

// ---- Requests ---------------------------------------------------------------

// GET /api/p2p/jobs/poll?node_id=..&public_key=..&vram_total_gb=x.x on `host`
// (the values as given, unescaped).
std::string job_poll_request(std::string_view host, std::string_view node_id, std::string_view public_key,
                             float vram_total_gb);

// ---- Notices: heartbeat and disconnect --------------------------------------

// {"endpoint":"peer","is_accepting_workloads":true,"node_id":..,"public_key":..,
//  "vram_total_gb":..,"vram_used_gb":..} compact, keys in this order.
std::string heartbeat_body(const std::string& node_id, const std::string& public_key, float vram_total_gb);
// The POST /api/network/heartbeat request with `body`; Host is the seed host without a port.
std::string heartbeat_request(const std::string& seed_host, const std::string& body);
// {"node_id":..} compact.
std::string disconnect_body(const std::string& node_id);
std::string disconnect_request(const std::string& seed_host, const std::string& body);

// Sends `request` to each port in order; the first port whose connect and
// write succeed takes it (its answer is read within `kind` and dropped: a slow,
// long or cut answer still means the request went out). The port that took it.
boost::asio::awaitable<std::optional<std::uint16_t>> send_seed_notice(SeedClient seed, std::string request,
                                                                      common::HttpExchangeOptions kind);

// ---- Bootstrap ----------------------------------------------------------------

// GET /api/network/bootstrap (with the relay mark) within limits.bootstrap;
// the first reply whose body is JSON (any JSON value).
boost::asio::awaitable<std::optional<json::Value>> fetch_seed_bootstrap(SeedClient seed);

// ---- Ledger sync and relay ------------------------------------------------------

// What the ledger sync and relay need of the node: whether it is the seed
// (then both do nothing, as on a node whose seed has led back to it), the
// client, and two hooks into the node's state.
struct SeedLink {
  bool is_seed = false;
  SeedClient client;
  bool acts_as_seed() const { return is_seed || client.leads_back(); }
  // Given the body of a sync reply (JSON text), installs its "ledger_state" as
  // the local ledger when its "success" is true and the state is a non-null
  // ledger (reading it, running the genesis checks and saving, under the
  // ledger lock); false when the body is not such a reply or the ledger
  // refused it. The body goes over as text so that the state can be read
  // straight into the ledger's records.
  std::function<bool(std::string_view sync_reply_body)> replace_ledger;
  // Records whether the last sync reached the seed (and when).
  std::function<void(bool connected)> set_seed_connected;
  // When set, syncs go through it: one at a time, later callers sharing the
  // next run (see SyncGate).
  std::shared_ptr<SyncGate> sync_gate;
};

struct SeedAnswer {
  std::uint16_t status = 200;
  json::Value body;
};

// Why a relay brought no answer back.
enum class RelayMiss : std::uint8_t {
  NoAnswer,  // no port took the request, or no usable answer came in time
  ThisNode,  // the seed is this node: the request led back here
};

// GET /api/ledger/sync (limits.ledger_sync) on each port until replace_ledger
// installs the body of one reply; then set_seed_connected(true). When every port failed,
// set_seed_connected(false). Nothing on the seed, nor on a node all of whose
// seed ports lead back to it. A port that leads back is never read (its text
// would only replace changes made since it was taken); a sync that ends there
// found the seed to be this node: set_seed_connected(true). `link` must
// outlive the call.
// With a sync_gate, returns once a sync that started after the call has ended.
boost::asio::awaitable<void> ledger_sync_from_seed(const SeedLink& link);

// POSTs `body` to `path` on the seed (limits.ledger_relay), with the relay
// mark, once (SeedClient::send_once): the next port only when the connection
// or the write to the first failed. The answer is the reply of the port that
// took the request when it has a blank line and a JSON body; its status is the
// status line's code, 200 when that cannot be read. After a 200 the sync has
// run (whatever its outcome) before this returns. NoAnswer on the seed, when no
// port took the request, or when the reply that came was unusable or late (a
// reply time-out, a reply over its cap, no blank line, a body that is not
// JSON, a status code outside 100..999, which cannot be passed on): the caller
// then handles the request locally and the next sync settles the ledger.
// ThisNode when the seed is this node (link.acts_as_seed()), or the request
// came back here: the caller then answers it as the seed does.
// `link` must outlive the call.
boost::asio::awaitable<std::expected<SeedAnswer, RelayMiss>> relay_ledger_request_to_seed(const SeedLink& link,
                                                                                          std::string path,
                                                                                          std::string body);

}  // namespace tolvex::seed
