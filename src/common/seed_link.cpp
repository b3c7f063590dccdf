/*
 * Runs the ordinary node's ledger sync and request relay against the seed, and builds the
 * deployment's default link. Both exchanges build their request once, then try each of link.ports
 * in turn through http_exchange. A port is skipped on a failed exchange, an unsplittable reply or
 * a body that is not JSON. After a 200 answer, the relay awaits a full sync before returning.
 */
#include "common/seed_link.hpp"

#include "common/deployment.hpp"
#include "common/http_client.hpp"

namespace tolvex::common {

namespace asio = boost::asio;

// Ports and timeouts keep SeedLink's member defaults; both hooks stay empty until the caller sets
// them.
SeedLink default_seed_link(bool is_seed) {
  SeedLink link;
  link.is_seed = is_seed;
  link.host = deployment::kSeedHost;
  return link;
}

namespace {

// `initial` is the reply buffer's starting capacity: 65536 for a whole ledger, 16384 for a relay
// answer.
HttpExchangeOptions ledger_exchange_options(const SeedLink& link, std::size_t initial) {
  HttpExchangeOptions o;
  o.connect_timeout = link.connect_timeout;
  o.reply_timeout = link.reply_timeout;
  o.reply_cap = kLedgerReplyCap;
  o.initial_capacity = initial;
  return o;
}

}  // namespace

asio::awaitable<void> ledger_sync_from_seed(const SeedLink& link) {
  if (link.is_seed) co_return;
  const std::string request = build_http_request("GET", link.host, "/api/ledger/sync", std::nullopt);
  for (auto port : link.ports) {
    auto raw = co_await http_exchange(link.host, port, request, ledger_exchange_options(link, 65536));
    if (!raw) continue;
    auto reply = split_http_reply(*raw);
    if (!reply) continue;
    auto value = json::parse(reply->body);
    if (!value) continue;
    auto success = value->get_bool("success");
    const json::Value* state = value->find("ledger_state");
    if (!success || !*success || !state || state->is_null()) continue;
    // An empty replace_ledger counts as a refusal, so without that hook every port is skipped and
    // the sync ends by reporting not connected.
    if (!link.replace_ledger || !link.replace_ledger(*state)) continue;
    if (link.set_seed_connected) link.set_seed_connected(true);
    co_return;
  }
  if (link.set_seed_connected) link.set_seed_connected(false);
}

asio::awaitable<std::optional<SeedAnswer>> relay_ledger_request_to_seed(const SeedLink& link, std::string path,
                                                                        std::string body) {
  if (link.is_seed) co_return std::nullopt;
  std::optional<SeedAnswer> answer;
  const std::string request = build_http_request("POST", link.host, path, body);
  for (auto port : link.ports) {
    auto raw = co_await http_exchange(link.host, port, request, ledger_exchange_options(link, 16384));
    if (!raw) continue;
    auto reply = split_http_reply(*raw);
    if (!reply) continue;
    // A head with no readable status is taken as 200, which also triggers the sync below.
    std::uint16_t status = parse_status_code(reply->head).value_or(200);
    if (status < 100 || status > 999) continue;
    auto value = json::parse(reply->body);
    if (!value) continue;
    answer.emplace();
    answer->status = status;
    answer->body = std::move(*value);
    break;
  }
  // Only a 200 answer is followed by a sync; any other status is passed back without one.
  if (answer && answer->status == 200) co_await ledger_sync_from_seed(link);
  co_return answer;
}

}  // namespace tolvex::common
