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

bool moves_on(PortRule rule, PortMiss miss) {
  using Request = common::HttpClientErrorMeaning::Request;
  if (!miss) return rule == PortRule::AnyMiss;  // an answer the road cannot use
  const Request request = common::meaning_of(*miss).request;
  switch (rule) {
    case PortRule::AnyMiss: return true;
    case PortRule::UnlessSent: return request != Request::Whole;
    case PortRule::UnlessReached: return request == Request::NotDelivered;
  }
  return false;
}

bool may_have_received(PortMiss miss) {
  return !miss || common::meaning_of(*miss).request != common::HttpClientErrorMeaning::Request::NotDelivered;
}

OwnRequests::Outcome outcome_of(const SeedClient::Raw& raw) {
  using Outcome = OwnRequests::Outcome;
  using Reply = common::HttpClientErrorMeaning::Reply;
  if (raw) return raw->empty() ? Outcome::Cut : Outcome::Answered;
  switch (common::meaning_of(raw.error()).reply) {
    case Reply::NotAsked: return Outcome::NotSent;
    case Reply::Cut: return Outcome::Cut;
    case Reply::Came: return Outcome::Answered;
    case Reply::Unfinished: break;
  }
  return Outcome::TimedOut;
}

asio::awaitable<SeedClient::Raw> SeedClient::exchange(std::uint16_t port, std::string request,
                                                      common::HttpExchangeOptions kind, std::string into) const {
  if (!own) co_return co_await common::http_exchange(host, port, std::move(request), kind, std::move(into));
  auto ticket = own->open(host, port);
  if (!ticket) co_return std::unexpected(common::HttpClientError::BackToSelf);
  add_head_field(request, fmt::format("{}: {}", kRequestIdName, ticket->id()));
  auto raw = co_await common::http_exchange(host, port, std::move(request), kind, std::move(into));
  if (ticket->finish(outcome_of(raw))) co_return std::unexpected(common::HttpClientError::BackToSelf);
  co_return raw;
}

bool SeedLink::drops_request(std::string_view request_head) const {
  const auto& own = client.own;
  if (!own || !own->tracking()) return false;
  const auto id = common::head_field(request_head, kRequestIdName);
  return id && own->drops(*id);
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
  auto taken = co_await seed.take_road(
      PortRule::UnlessSent, [&](std::uint16_t port) -> asio::awaitable<std::expected<std::uint16_t, PortMiss>> {
        auto sent = co_await seed.exchange(port, request, kind);
        // Whatever became of the answer, the request went out.
        if (!sent && moves_on(PortRule::UnlessSent, sent.error())) co_return std::unexpected(PortMiss(sent.error()));
        co_return port;
      });
  if (!taken) co_return std::nullopt;
  co_return *taken;
}

// ---- Bootstrap ----------------------------------------------------------------------

asio::awaitable<std::optional<json::Value>> fetch_seed_bootstrap(SeedClient seed) {
  auto request = marked_request("GET", seed.host, "/api/network/bootstrap", std::nullopt);
  auto answer = co_await seed.ask(PortRule::AnyMiss, std::move(request), seed.limits.bootstrap,
                                  [](std::string_view raw) -> std::optional<json::Value> {
                                    // Read in place: a full peer table is tens of MiB.
                                    std::string scratch;
                                    auto body = common::http_reply_body(raw, scratch);
                                    if (!body) return std::nullopt;
                                    auto value = json::parse(*body);
                                    if (!value) return std::nullopt;
                                    return std::move(*value);
                                  });
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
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
  auto installed = co_await link.client.take_road(
      PortRule::AnyMiss, [&](std::uint16_t port) -> asio::awaitable<std::expected<bool, PortMiss>> {
        try {
          auto raw = co_await link.client.exchange(port, request, limits);
          if (!raw) co_return std::unexpected(PortMiss(raw.error()));
          last_sync_reply.note(raw->size());
          std::string scratch;
          auto body = common::http_reply_body(*raw, scratch);
          if (!body || !link.replace_ledger || !link.replace_ledger(*body)) co_return std::unexpected(PortMiss());
          co_return true;
        } catch (const std::bad_alloc&) {
          // No room for this port's text: the next sync tries again.
          co_return std::unexpected(PortMiss(common::HttpClientError::NoMemory));
        }
      });
  if (!installed && installed.error() == RoadMiss::NodeShort) co_return;  // no word on the seed
  if (link.set_seed_connected) link.set_seed_connected(installed || installed.error() == RoadMiss::ThisNode);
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

// The value of the Retry-After field of a reply's head, when it is one a
// caller can be given as it stands.
std::string retry_after_of(std::string_view head) {
  const auto value = common::head_field(head, "Retry-After");
  if (!value || value->empty() || value->size() > kRetryAfterCap) return {};
  for (const char c : *value)
    if (c < 0x20 || c > 0x7e) return {};
  return std::string(*value);
}

// The seed's answer in a relay reply, when it is usable. One that came but
// finds no memory to be read is kept as `unread`, with its status when the
// status line can be read (200 when it says none, as a read answer would).
std::optional<SeedAnswer> read_relay_reply(std::string_view raw) {
  std::uint16_t status = 200;
  try {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    status = common::parse_status_code(raw.substr(0, end)).value_or(200);
    if (status < 100 || status > 999) return std::nullopt;
    std::string scratch;
    auto body = common::http_reply_body(raw, scratch);
    if (!body) return std::nullopt;
    auto value = json::parse(*body);
    if (!value) return std::nullopt;
    std::optional<SeedAnswer> answer(std::in_place);
    answer->status = status;
    answer->body = std::move(*value);
    answer->retry_after = retry_after_of(raw.substr(0, end));
    return answer;
  } catch (const std::bad_alloc&) {
    SeedAnswer unread;
    unread.status = status;
    unread.unread = true;
    return unread;
  }
}

}  // namespace

asio::awaitable<std::expected<SeedAnswer, RoadMiss>> relay_ledger_request_to_seed(const SeedLink& link,
                                                                                 std::string path,
                                                                                 std::string body) {
  if (link.acts_as_seed()) co_return std::unexpected(RoadMiss::ThisNode);
  auto answer = co_await link.client.ask(PortRule::UnlessSent, marked_request("POST", link.client.host, path, body),
                                         link.client.limits.ledger_relay, read_relay_reply);
  if (answer && answer->status == 200) {
    try {
      co_await ledger_sync_from_seed(link);
    } catch (const std::bad_alloc&) {
      // The seed's answer stands; the next sync brings its ledger.
    }
  }
  co_return answer;
}

}  // namespace tolvex::seed
