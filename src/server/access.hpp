// Access classes: who may call a route, as pure functions of the request, the
// peer and what the node knows (seed flag, recent peers, account roles). Which
// route has which class is the route table's (server/routes.cpp).
//
// Open: anyone. LoopbackAdmin: a loopback peer, not cross-site, with an absent
// or local Origin. RelayedToSeed: on an ordinary node a ledger-changing POST is
// first sent to the seed. RoleGated: a Founder or Manager requester.
// SettlementGated: the seed accepts loopback and recently seen peers, an
// ordinary node loopback only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace tolvex::server {

enum class ApiAccessClass { Open, LoopbackAdmin, RelayedToSeed, RoleGated, SettlementGated };

// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped ::ffff:127.x is not).
bool is_loopback_peer(const PeerAddress& peer);

// The first line of the lower-cased head that begins with "origin:".
std::optional<std::string_view> find_origin_line(std::string_view lower_head);

// An Origin value passes when absent, empty or "null", or when its host (after
// "://", up to the next ":" or "/", a bracketed IPv6 literal kept whole) is
// "localhost", ends with ".localhost", or is "127.0.0.1" or "[::1]".
bool origin_is_local(std::optional<std::string_view> origin_value);

inline constexpr std::string_view kNotLoopbackMessage =
    "Forbidden: Administrative control endpoints restricted to localhost loopback.";
inline constexpr std::string_view kCrossSiteMessage = "Forbidden: Cross-site request forgery rejected.";
inline constexpr std::string_view kCrossOriginMessage = "Forbidden: Cross-origin request rejected.";

// The LoopbackAdmin checks in order; the refusal message of the first that
// fails (each is a 403), or nothing when the request may go on.
std::optional<std::string_view> loopback_admin_refusal(const ParsedRequest& request);

// RoleGated: "1orbwarden" and "tolvex_manager" pass without a look-up; other
// ids pass when `role_of` finds the account with the role "Founder" or
// "Manager". The caller holds the ledger lock around the call.
bool role_gate_allows(std::string_view requester_id,
                      const std::function<std::optional<std::string>(std::string_view)>& role_of);

inline constexpr std::string_view kSmtpGetDenied =
    "Access Denied: Top Secret matter. SMTP configuration is restricted to Sovereign Founder and Manager accounts "
    "only.";
inline constexpr std::string_view kSmtpSetDenied =
    "Access Denied: Top Secret matter. Only Sovereign Founder and Manager accounts can configure or update SMTP "
    "settings.";
inline constexpr std::string_view kSmtpTestDenied =
    "Access Denied: Top Secret matter. Only Sovereign Founder and Manager accounts can execute SMTP test dispatches.";

inline constexpr std::string_view kSeedSettlementDenied =
    "Forbidden: Unauthenticated node attempted ledger settlement.";
inline constexpr std::string_view kNodeSettlementDenied =
    "Forbidden: Compute settlement restricted to local node or seed relay.";

// Whether a recent peer is at `caller_ip` (ServerContext::is_recent_peer_at).
using RecentPeerCheck = std::function<bool(std::string_view caller_ip)>;

// SettlementGated: the refusal message (403), or nothing when allowed.
// `is_recent_peer_at` is asked only on the seed for a non-loopback caller;
// an empty function finds no peer.
std::optional<std::string_view> settlement_refusal(bool is_seed, const PeerAddress& peer,
                                                   const RecentPeerCheck& is_recent_peer_at);

}  // namespace tolvex::server
