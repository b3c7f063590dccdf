// The client side of every exchange a node has with the seed: where the seed
// is, the order its ports are tried in, how long each kind of exchange may take
// and how large its reply may grow, the request bytes, and the exchanges built
// on them (ledger sync and relay, heartbeat and disconnect notices, bootstrap).
// The contributor round, the updater's release manifest, the model sync and
// the dispatcher's job forward take their roads through SeedClient::take_road
// too, with the ports and limits of their own settings. The ports and limits
// of every road start from the table in seed_roads.hpp.
//
// Every exchange is one HTTP/1.1 request (common::build_http_request) on a
// fresh TCP connection ("Connection: close"), the reply read until the seed
// closes it. Per port: name look-up and connect share the kind's connect
// time-out, the write gets the same time-out again, and the whole reply read
// is bounded by the kind's reply time-out; a reply that grows past the kind's
// cap counts as a failed read.
//
// Every road tries the seed's ports in order, and what it does when a port
// gives it nothing is decided in one place (moves_on, by the road's PortRule):
// a read of the seed's state (sync, bootstrap, manifest, job poll, model
// files) moves on after any failure or an answer it cannot use; a request that
// changes something on the seed (a relayed ledger change, a notice, a
// settlement) goes out at most once: the next port only when the connection
// or the write to this one failed, never once the request was written whole,
// whatever became of the reply; a job forward moves on only from a port it
// could not connect to. On every road, a port that leads back to this node is
// passed over as one that cannot be reached, and the road ends as
// RoadMiss::ThisNode only when every port led back.
//
// A request a node relays or fetches from the seed on a caller's behalf
// carries the relay mark (kRelayMarkField): a node that receives a marked
// request answers it from its own state and never passes it on, so a node
// whose seed name leads back to itself handles such a request once.
//
// A client given the node's OwnRequests (`own`) also puts a fresh request id
// on every request, by which the node's server tells a request that came from
// the node itself (seed/own_requests.hpp): such an exchange ends as
// HttpClientError::BackToSelf, and while its port is marked as leading back
// the client sends nothing there (the exchange ends so at once) but a check
// now and then.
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

// How a road goes on past a port that gave it nothing.
enum class PortRule : std::uint8_t {
  AnyMiss,        // a read of the seed's state: the next port after any failure or an answer it cannot use
  UnlessSent,     // a change: the next port only when the request did not go out whole (connect or write failed)
  UnlessReached,  // a job forward: the next port only when the connection could not be made
};

// Why one port gave a road nothing: its exchange's failure, or nothing when
// it answered with what the road cannot use.
using PortMiss = std::optional<common::HttpClientError>;

// Whether a road under `rule` asks the next port after one that gave it
// nothing for `miss`, by what the miss says of the request
// (common::meaning_of): a read moves on after any miss, a change only when
// its request did not go out whole, a forward only when it reached no one. A
// port that led back to this node (BackToSelf) is passed over on every road,
// as one that cannot be reached.
bool moves_on(PortRule rule, PortMiss miss);

// Whether the port that gave a road nothing for `miss` may have received its
// request, by the same reading: yes when any of it went out (its write began)
// or an answer came that the road cannot use; no when it reached no one.
bool may_have_received(PortMiss miss);

// Why a road got nothing.
enum class RoadMiss : std::uint8_t {
  // No port gave the road what it came for, and one may have received its
  // request: what it asks of the seed may be done there.
  NoAnswer,
  // No port received the request: none could be reached (or some led back to
  // this node, but not all).
  Unreached,
  ThisNode,  // every port led back to this node: the seed is this node
  // No port received the request, and this node had no descriptor or memory
  // free to ask at least one of them (HttpClientError::OwnShortage): the seed
  // may well be there, so this is no sign that it cannot be reached.
  NodeShort,
};

// The error text (before "; retry later") of the 503 a caller gets when its
// request was to be relayed to the seed and the road ended NodeShort: the
// request was neither sent nor handled here.
inline constexpr std::string_view kRelayShortMessage =
    "Could not relay the request to the seed: no descriptor or memory free on this node";
// What this node lacked, when nothing else names it.
inline constexpr std::string_view kOwnShortageCause = "no descriptor or memory free on this node";

// How an exchange ended, as OwnRequests tells its own requests by it, by what
// its outcome says of the reply (common::meaning_of): this node's server drops
// a request without a byte (a reset, which a forwarder in between may turn
// into a close), so a reply of which any byte came is Answered, by someone
// else; an exchange that reached no one was NotSent; one that ended before a
// byte of reply was Cut (so is a reply that ended empty); one whose wait ended
// before its reply did (time, or memory) TimedOut.
OwnRequests::Outcome outcome_of(const std::expected<std::string, common::HttpClientError>& raw);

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
  template <class T>
  using Road = boost::asio::awaitable<std::expected<T, RoadMiss>>;

  // Whether a request of this client to `port` leads back to its own node now.
  bool leads_back(std::uint16_t port) const { return own && own->led_back(host, port); }
  // Whether every port does: the seed is the node itself.
  bool leads_back() const { return own && own->led_back_on_all(host, ports); }

  // One exchange with host:port: every byte of the reply, or why it failed.
  // The reply is read into `into`'s storage (see common::http_exchange).
  // With `own`, the request carries a fresh request id, and the exchange is
  // BackToSelf when the request came back to the node's own server, or at
  // once, sending nothing, while host:port leads back.
  boost::asio::awaitable<Raw> exchange(std::uint16_t port, std::string request, common::HttpExchangeOptions kind,
                                       std::string into = {}) const;

  // The road itself: `attempt(port)`, a coroutine giving std::expected<T,
  // PortMiss>, for each port in order until one gives a T or `rule` says not
  // to move on. When none gave one: ThisNode when every port led back
  // (BackToSelf); NoAnswer when a port may have received the request
  // (may_have_received), whatever the others did; else NodeShort when a port
  // could not be asked for this node's own shortage (OwnShortage), and
  // Unreached otherwise (no ports included).
  template <class Attempt>
  auto take_road(PortRule rule, Attempt attempt) const
      -> Road<typename std::invoke_result_t<Attempt&, std::uint16_t>::value_type::value_type> {
    bool every_port_led_back = !ports.empty();
    bool received = false;
    bool short_of_one = false;
    for (std::uint16_t port : ports) {
      auto got = co_await attempt(port);
      if (got) co_return std::move(*got);
      if (got.error() != common::HttpClientError::BackToSelf) every_port_led_back = false;
      if (got.error() == common::HttpClientError::OwnShortage) short_of_one = true;
      if (may_have_received(got.error())) received = true;
      if (!moves_on(rule, got.error())) break;
    }
    if (every_port_led_back) co_return std::unexpected(RoadMiss::ThisNode);
    if (received) co_return std::unexpected(RoadMiss::NoAnswer);
    co_return std::unexpected(short_of_one ? RoadMiss::NodeShort : RoadMiss::Unreached);
  }

  // take_road(PortRule::AnyMiss) for an attempt that gives a std::optional<T>
  // (nothing: that port gave nothing); nothing when no port gave a value.
  template <class Attempt>
  auto first_port(Attempt attempt) const -> std::invoke_result_t<Attempt&, std::uint16_t> {
    using Answer = typename std::invoke_result_t<Attempt&, std::uint16_t>::value_type;
    using T = typename Answer::value_type;
    auto got = co_await take_road(PortRule::AnyMiss,
                                  [&](std::uint16_t port) -> boost::asio::awaitable<std::expected<T, PortMiss>> {
                                    auto value = co_await attempt(port);
                                    if (!value) co_return std::unexpected(PortMiss());
                                    co_return std::move(*value);
                                  });
    if (!got) co_return Answer();
    co_return Answer(std::move(*got));
  }

  // take_road over exchange(port, request, kind): `read(raw reply bytes)`
  // gives a std::optional<T>, nothing for an answer the road cannot use.
  template <class Read>
  auto ask(PortRule rule, std::string request, common::HttpExchangeOptions kind, Read read) const
      -> Road<typename std::invoke_result_t<Read&, std::string_view>::value_type> {
    using T = typename std::invoke_result_t<Read&, std::string_view>::value_type;
    co_return co_await take_road(rule, [&](std::uint16_t port) -> boost::asio::awaitable<std::expected<T, PortMiss>> {
      auto raw = co_await exchange(port, request, kind);
      if (!raw) co_return std::unexpected(PortMiss(raw.error()));
      auto value = read(std::string_view(*raw));
      if (!value) co_return std::unexpected(PortMiss());
      co_return std::move(*value);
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

// Sends `request` to each port in order (PortRule::UnlessSent); the first port
// whose connect and write succeed takes it (its answer is read within `kind`
// and dropped: a slow, long or cut answer still means the request went out).
// The port that took it; nothing when none did or every port led back.
boost::asio::awaitable<std::optional<std::uint16_t>> send_seed_notice(SeedClient seed, std::string request,
                                                                      common::HttpExchangeOptions kind);

// ---- Bootstrap ----------------------------------------------------------------

// GET /api/network/bootstrap (with the relay mark) within limits.bootstrap;
// the first reply whose body is JSON (any JSON value); nothing when no port
// gave one or every port led back.
boost::asio::awaitable<std::optional<json::Value>> fetch_seed_bootstrap(SeedClient seed);

// ---- Ledger sync and relay ------------------------------------------------------

// What the ledger sync and relay need of the node: whether it is the seed
// (then both do nothing, as on a node whose seed has led back to it), the
// client, and two hooks into the node's state.
struct SeedLink {
  bool is_seed = false;
  SeedClient client;
  bool acts_as_seed() const { return is_seed || client.leads_back(); }
  // Whether the server is to drop a request with this head unanswered: it
  // carries the id of one of this node's own requests to its seed (see
  // OwnRequests::drops).
  bool drops_request(std::string_view request_head) const;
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
  // The seed answered with `status`, but there was no memory to read its
  // answer (the body is null): what it was asked to do stands there when the
  // status says so, and the caller answers from a reply made beforehand.
  bool unread = false;
  // The value of the answer's "Retry-After" field, passed on to the caller
  // with its status: when the seed asks for the request again, and after how
  // long. Empty when it had none, or one that is not a line of visible ASCII
  // of at most kRetryAfterCap bytes.
  std::string retry_after;
};
inline constexpr std::size_t kRetryAfterCap = 64;

// GET /api/ledger/sync (limits.ledger_sync) on each port (PortRule::AnyMiss)
// until replace_ledger installs the body of one reply; then
// set_seed_connected(true). A port that leads back is passed over (its text
// would only replace changes made since it was taken). When every port led
// back, the seed is this node: set_seed_connected(true); when no port gave a
// sync otherwise (memory for one included), set_seed_connected(false), unless
// the road ended NodeShort (no port received the request, and one could not
// be asked for this node's own shortage), which leaves the flag as it is.
// Nothing on the seed, nor on a node all of whose seed ports lead back to it.
// `link` must outlive the call. With a sync_gate, returns once a sync that
// started after the call has ended.
boost::asio::awaitable<void> ledger_sync_from_seed(const SeedLink& link);

// POSTs `body` to `path` on the seed (limits.ledger_relay), with the relay
// mark, once (PortRule::UnlessSent): the next port only when the connection or
// the write to the first failed, or the port led back. The answer is the reply
// of the port that took the request when it has a blank line and a JSON body;
// its status is the status line's code, 200 when that cannot be read. After a
// 200 the sync has run (whatever its outcome) before this returns. When no
// usable answer came, the road's miss says whether the seed may have the
// request: NoAnswer when a port may have received it (it went out whole or in
// part, and the reply that came was late, cut or unusable: a reply time-out, a
// reply over its cap, no blank line, a body that is not JSON, a status code
// outside 100..999, which cannot be passed on), Unreached when no port could
// be reached. Either way the caller handles the request locally and the next
// sync settles the ledger; after NoAnswer the change may also stand at the
// seed, so a local change that fails is not to be retried as though nothing
// stood anywhere. ThisNode when the seed is this node (link.acts_as_seed(),
// or every port led back): the caller then answers it as the seed does.
// NodeShort when no port received the request and one could not be asked for
// this node's own shortage: the caller then neither handles it locally (the
// seed may well be there) nor blames its sender, but answers 503
// (kRelayShortMessage). An answer that came but found no memory to be read is
// SeedAnswer::unread.
// `link` must outlive the call.
boost::asio::awaitable<std::expected<SeedAnswer, RoadMiss>> relay_ledger_request_to_seed(const SeedLink& link,
                                                                                        std::string path,
                                                                                        std::string body);

}  // namespace tolvex::seed
