/*
 * Implements the access checks the header declares, each a pure function returning a pass flag or
 * a refusal message. loopback_admin_refusal chains is_loopback_peer, a Sec-Fetch-Site test and the
 * Origin helpers; settlement_refusal reuses is_loopback_peer before asking about recent peers.
 */
#include "server/access.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/unicode.hpp"
#include "server/request_parser.hpp"

namespace tolvex::server {

bool is_loopback_peer(const PeerAddress& peer) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(peer.ip, ec);
  // A peer ip that does not parse counts as not loopback, so it is refused.
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<std::string_view> find_origin_line(std::string_view lower_head) {
  std::size_t pos = 0;
  // Using <= lets a final empty segment after a trailing newline be checked; the npos break ends
  // the loop.
  while (pos <= lower_head.size()) {
    auto nl = lower_head.find('\n', pos);
    auto line = lower_head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with("origin:")) return line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

bool origin_is_local(std::optional<std::string_view> origin_value) {
  if (!origin_value || origin_value->empty() || *origin_value == "null") return true;
  std::string value = lower_ascii(*origin_value);
  auto scheme_end = value.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string_view rest = std::string_view(value).substr(scheme_end + 3);
  std::string_view host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  return host == "localhost" || host.ends_with(".localhost") || host == "127.0.0.1" || host == "[::1]";
}

std::optional<std::string_view> loopback_admin_refusal(const ParsedRequest& request) {
  if (!is_loopback_peer(request.peer)) return kNotLoopbackMessage;
  std::string lower = lower_ascii(request.head);
  // This is a plain substring search of the whole lower-cased head, so only this exact spelling,
  // with one space, is caught.
  if (lower.find("sec-fetch-site: cross-site") != std::string::npos) return kCrossSiteMessage;
  if (auto line = find_origin_line(lower)) {
    auto value = common::trim(line->substr(line->find(':') + 1));
    if (!origin_is_local(value)) return kCrossOriginMessage;
  }
  return std::nullopt;
}

bool role_gate_allows(std::string_view requester_id,
                      const std::function<std::optional<std::string>(std::string_view)>& role_of) {
  // These two ids pass before role_of is checked, so they pass even when role_of is empty.
  if (requester_id == "1orbwarden" || requester_id == "tolvex_manager") return true;
  if (!role_of) return false;
  auto role = role_of(requester_id);
  return role && (*role == "Founder" || *role == "Manager");
}

std::optional<std::string_view> settlement_refusal(bool is_seed, const PeerAddress& peer,
                                                   const RecentPeerCheck& is_recent_peer_at) {
  // Loopback is tested first, so it passes on the seed and on an ordinary node alike.
  if (is_loopback_peer(peer)) return std::nullopt;
  if (!is_seed) return kNodeSettlementDenied;
  if (is_recent_peer_at && is_recent_peer_at(peer.ip)) return std::nullopt;
  return kSeedSettlementDenied;
}

}  // namespace tolvex::server
