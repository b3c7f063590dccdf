#include "seed/seed_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/last_size.hpp"

namespace tolvex::seed {

namespace asio = boost::asio;

SeedLimits SeedLimits::with_timeouts(ms connect, ms reply) {
  SeedLimits l;
  for (Options* o : {&l.ledger_sync, &l.ledger_relay, &l.heartbeat, &l.disconnect, &l.bootstrap, &l.job_poll,
                     &l.job_submit}) {
    o->connect_timeout = connect;
    o->reply_timeout = reply;
  }
  return l;
}

namespace {

// Puts `line` (a whole head field, without its line break) last in the head
// of `request`. The head ends at the first blank line: the host and the path
// hold no line break.
void add_head_field(std::string& request, std::string_view line) {
  request.insert(request.find("\r\n\r\n") + 2, fmt::format("{}\r\n", line));
}

}  // namespace

asio::awaitable<SeedClient::Raw> SeedClient::exchange(std::uint16_t port, std::string request,
                                                      common::HttpExchangeOptions kind, std::string into) const {
  if (!own) co_return co_await common::http_exchange(host, port, std::move(request), kind, std::move(into));
  if (leads_back(port)) co_return std::unexpected(common::HttpClientError::BackToSelf);
  OwnRequests::Ticket ticket = own->open(host, port);
  add_head_field(request, fmt::format("{}: {}", kRequestIdName, ticket.id()));
  auto raw = co_await common::http_exchange(host, port, std::move(request), kind, std::move(into));
  // A request that was never sent cannot reach the server later either.
  const bool over = raw || raw.error() == common::HttpClientError::Connect;
  if (ticket.finish(over)) co_return std::unexpected(common::HttpClientError::BackToSelf);
  co_return raw;
}

namespace {

// Sends `request` to each port of `seed` in order while the exchange fails in a
// way `moves_on` accepts; the outcome of the last port tried.
template <class MovesOn>
asio::awaitable<SeedClient::Raw> exchange_while(const SeedClient& seed, std::string request,
                                                common::HttpExchangeOptions kind, MovesOn moves_on) {
  SeedClient::Raw raw = std::unexpected(common::HttpClientError::Connect);
  for (std::uint16_t port : seed.ports) {
    raw = co_await seed.exchange(port, request, kind);
    if (raw || !moves_on(raw.error())) break;
  }
  co_return raw;
}

bool not_sent(common::HttpClientError e) {
  return e == common::HttpClientError::Connect || e == common::HttpClientError::Write;
}

}  // namespace

asio::awaitable<SeedClient::Raw> SeedClient::exchange_first_reachable(std::string request,
                                                                      common::HttpExchangeOptions kind) const {
  co_return co_await exchange_while(*this, std::move(request), kind,
                                    [](common::HttpClientError e) { return e == common::HttpClientError::Connect; });
}

asio::awaitable<SeedClient::Raw> SeedClient::send_once(std::string request, common::HttpExchangeOptions kind) const {
  co_return co_await exchange_while(*this, std::move(request), kind, not_sent);
}

std::string marked_request(std::string_view method, std::string_view host, std::string_view path,
                           std::optional<std::string_view> body) {
  std::string request = common::build_http_request(method, host, path, body);
  add_head_field(request, kRelayMarkField);
  return request;
}

// ---- Requests -----------------------------------------------------------------------

std::string job_poll_request(std::string_view host, std::string_view node_id, std::string_view public_key,
                             float vram_total_gb) {
  const std::string path = fmt::format("/api/p2p/jobs/poll?node_id={}&public_key={}&vram_total_gb={:.1f}", node_id,
                                       public_key, vram_total_gb);
  return common::build_http_request("GET", host, path, std::nullopt);
}

// ---- Notices ----------------------------------------------------------------------

std::string heartbeat_body(const std::string& node_id, const std::string& public_key, float vram_total_gb) {
  json::Value v = json::Value::object();
  v["endpoint"] = "peer";
  v["is_accepting_workloads"] = true;
  v["node_id"] = node_id;
  v["public_key"] = public_key;
  v["vram_total_gb"] = vram_total_gb;
  // Rounded in 32-bit arithmetic, then widened (0.4 goes out as 0.4000000059604645).
  v["vram_used_gb"] = std::round(vram_total_gb * 0.4f * 10.0f) / 10.0f;
  return v.dump();
}

std::string heartbeat_request(const std::string& seed_host, const std::string& body) {
  return common::build_http_request("POST", seed_host, "/api/network/heartbeat", body);
}

std::string disconnect_body(const std::string& node_id) {
  json::Value v = json::Value::object();
  v["node_id"] = node_id;
  return v.dump();
}

std::string disconnect_request(const std::string& seed_host, const std::string& body) {
  return common::build_http_request("POST", seed_host, "/api/network/disconnect", body);
}

asio::awaitable<std::optional<std::uint16_t>> send_seed_notice(SeedClient seed, std::string request,
                                                               common::HttpExchangeOptions kind) {
  co_return co_await seed.first_port([&](std::uint16_t port) -> asio::awaitable<std::optional<std::uint16_t>> {
    auto sent = co_await seed.exchange(port, request, kind);
    if (!sent && not_sent(sent.error())) co_return std::nullopt;
    co_return port;
  });
}

// ---- Bootstrap ----------------------------------------------------------------------

asio::awaitable<std::optional<json::Value>> fetch_seed_bootstrap(SeedClient seed) {
  auto request = marked_request("GET", seed.host, "/api/network/bootstrap", std::nullopt);
  co_return co_await seed.first_answer(std::move(request), seed.limits.bootstrap,
                                       [](std::string_view raw) -> std::optional<json::Value> {
                                         // Read in place: a full peer table is tens of MiB.
                                         std::string scratch;
                                         auto body = common::http_reply_body(raw, scratch);
                                         if (!body) return std::nullopt;
                                         auto value = json::parse(*body);
                                         if (!value) return std::nullopt;
                                         return std::move(*value);
                                       });
}

// ---- Ledger sync and relay ----------------------------------------------------------

namespace {

// The size of the last sync reply read: the next one is read into one buffer
// of about that size (whose pages the heap still holds from the last sync).
common::LastSize last_sync_reply;

asio::awaitable<void> fetch_and_install_ledger(const SeedLink& link) {
  // A seed that is this node has nothing to give: its own text would only
  // replace changes made since it was taken.
  if (link.acts_as_seed()) co_return;
  auto request = common::build_http_request("GET", link.client.host, "/api/ledger/sync", std::nullopt);
  auto limits = link.client.limits.ledger_sync;
  limits.initial_capacity = std::max<std::size_t>(limits.initial_capacity, last_sync_reply.estimate());
  // A port that leads back to this node gives nothing to install: its text
  // would only replace changes made since it was taken. When no port before
  // it answered, the seed is this node, and so reached.
  bool this_node = false;
  auto installed = co_await link.client.first_port([&](std::uint16_t port) -> asio::awaitable<std::optional<bool>> {
    auto raw = co_await link.client.exchange(port, request, limits);
    if (!raw) {
      this_node = this_node || raw.error() == common::HttpClientError::BackToSelf;
      co_return std::nullopt;
    }
    last_sync_reply.note(raw->size());
    std::string scratch;
    auto body = common::http_reply_body(*raw, scratch);
    if (!body) co_return std::nullopt;
    if (!link.replace_ledger || !link.replace_ledger(*body)) co_return std::nullopt;
    co_return true;
  });
  if (link.set_seed_connected) link.set_seed_connected(installed.has_value() || this_node);
}

}  // namespace

asio::awaitable<void> ledger_sync_from_seed(const SeedLink& link) {
  if (link.acts_as_seed()) co_return;
  if (link.sync_gate)
    co_await link.sync_gate->run([&link] { return fetch_and_install_ledger(link); });
  else
    co_await fetch_and_install_ledger(link);
}

namespace {

// The seed's answer in a relay reply, when it is usable.
std::optional<SeedAnswer> read_relay_reply(std::string_view raw) {
  auto reply = common::split_http_reply(raw);
  if (!reply) return std::nullopt;
  std::uint16_t status = common::parse_status_code(reply->head).value_or(200);
  if (status < 100 || status > 999) return std::nullopt;
  auto value = json::parse(reply->body);
  if (!value) return std::nullopt;
  std::optional<SeedAnswer> answer(std::in_place);
  answer->status = status;
  answer->body = std::move(*value);
  return answer;
}

}  // namespace

asio::awaitable<std::expected<SeedAnswer, RelayMiss>> relay_ledger_request_to_seed(const SeedLink& link,
                                                                                   std::string path,
                                                                                   std::string body) {
  if (link.acts_as_seed()) co_return std::unexpected(RelayMiss::ThisNode);
  std::optional<SeedAnswer> answer;
  {
    auto raw = co_await link.client.send_once(marked_request("POST", link.client.host, path, body),
                                              link.client.limits.ledger_relay);
    if (!raw && raw.error() == common::HttpClientError::BackToSelf) co_return std::unexpected(RelayMiss::ThisNode);
    if (raw) answer = read_relay_reply(*raw);
  }
  if (!answer) co_return std::unexpected(RelayMiss::NoAnswer);
  if (answer->status == 200) co_await ledger_sync_from_seed(link);
  co_return std::move(*answer);
}

}  // namespace tolvex::seed
