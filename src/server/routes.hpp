// The route table: every API route with its facts, the handler slots the node
// fills, and the dispatch of one parsed request. Each route is one row of the
// table in routes.cpp: path, method condition, stage in the order below and
// access class (whether it is relayed to the seed and whether the LoopbackAdmin
// checks run before its handler follow from the class). RouteId names the rows.
//
// Order of evaluation: node-local routes; the relay of ledger-changing POSTs to
// the seed (ordinary nodes); login and user list; the LoopbackAdmin checks of
// the administration paths (any method); the other routes; the static files.
// A known path with a method its route does not take, and a route whose slot
// has no handler yet, are answered by the static file server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "seed/seed_client.hpp"
#include "server/access.hpp"
#include "server/budget.hpp"
#include "server/http_types.hpp"
#include "server/shared_text.hpp"

namespace tolvex::common {
class ThreadPool;
}

namespace tolvex::server {

// clang-format off
enum class RouteId : std::uint8_t {
  // node-local (never relayed)
  Status, Health, NetworkStats, NetworkBootstrap, NetworkHeartbeat, NetworkDisconnect,
  MobilePolicySet, MobilePolicyGet, CpuThreadsSet, CpuThreadsGet, AutoupdateSet, AutoupdateGet,
  UpdatesCheck, UpdatesManifest, UpdatesManifestAndroid, LedgerSync,
  ModelStatus, ModelInfo, ModelSync, ModelDownload, ModelChunk, ModelChunksManifest,
  DiffusionStatus, DownloadDiffusion, HardwareAttest, Images,
  ActivationStream, DraftVerify, TreeOfThought,
  // administration (LoopbackAdmin)
  Stop, Resume, Drain, Uninstall, NodeRemove,
  // ledger and accounts
  LedgerBalance, LedgerTransactions, LedgerTransfer, LedgerDonate,
  AuthRegister, AuthLogin, AuthUsers, AuthProfile, AuthRecover, AuthChangePassword, AuthLinkMobile,
  AuthCheckMobile, FeedbackList, FeedbackSubmit, OtpRequest, OtpVerify,
  SmtpSettingsGet, SmtpSettingsSet, SmtpTest,
  // market, offers, reserves
  MarketListings, MarketCreate, MarketCancel, MarketTrade, Offers, OffersCreate, OffersClaim,
  Reserves, ReserveGrants, ReserveSettings, ReserveWithdraw, GrantRequest, GrantApprove, GrantDeny,
  LoanApprove, ReplicaMint, ReplicaBurn, DormantSweep,
  // mesh and compute
  JobsPoll, JobsSubmit, P2pCompute, ComputeExecute, SettleCompute,
  // evolution
  EvolutionStatus, EvolutionTrain, EvolutionCuriosity,
  Count
};
// clang-format on
inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(RouteId::Count);

// The route a method and path select, if any (no access checks).
std::optional<RouteId> match_route(std::string_view method, std::string_view path);

// The route's access class. The settings writers count as LoopbackAdmin; the
// SMTP routes are RoleGated (they take the LoopbackAdmin checks first).
ApiAccessClass access_class(RouteId id);

class RouteTable {
 public:
  void set(RouteId id, RouteHandler handler) { handlers_[static_cast<std::size_t>(id)] = std::move(handler); }
  // Sees every answer the seed gave to a relayed POST, before it is passed on
  // (for effects on this node that the seed's answer decides).
  using RelayObserver = std::function<void(const ParsedRequest&, std::uint16_t status, const json::Value& body)>;
  void set_relay_observer(RelayObserver observer) { relay_observer_ = std::move(observer); }
  const RelayObserver& relay_observer() const { return relay_observer_; }
  // nullptr while no handler is registered.
  const RouteHandler* find(RouteId id) const {
    const auto& h = handlers_[static_cast<std::size_t>(id)];
    return h ? &h : nullptr;
  }

 private:
  std::array<RouteHandler, kRouteCount> handlers_;
  RelayObserver relay_observer_;
};

inline constexpr std::uint64_t kBodyBudgetBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kParseBudgetBytes = std::uint64_t{256} << 20;
// Bytes of older reply texts that grow with a table (and of such texts made
// for one request), held while they are written.
inline constexpr std::uint64_t kReplyBudgetBytes = std::uint64_t{80} << 20;
// A reader of such a text keeps pace when it takes its whole reply within
// this time: the whole-reply time-out of a node's ledger sync from the seed.
inline constexpr std::chrono::milliseconds kReplyKeepPace{6000};
// How many replies made per request (one account's transactions) are built at
// once: each is a copy of part of the ledger and its text.
inline constexpr std::uint64_t kTableReplyBuilds = 2;

struct ServerLimits {
  // Each read of the request, and each write of the reply; also all the waits of one body for budget room.
  std::chrono::milliseconds read_timeout{15000};
  // The whole head must arrive within this time of its first byte.
  std::chrono::milliseconds head_deadline{15000};
  // Body progress: after its first body_window, every body_window must bring
  // at least body_window_bytes, judged over a sliding window (bytes sent early
  // buy no idle time; waits for the body budget not counted). Past that the
  // reading ends as at a read time-out. See BodyProgress.
  std::chrono::milliseconds body_window{15000};
  std::uint64_t body_window_bytes = 60 * 1024;
  // After the reply: how long leftover request bytes are read before the close,
  // so that unread data does not turn the close into a reset that loses the reply.
  std::chrono::milliseconds drain_timeout{1000};
  std::size_t drain_bytes = std::size_t{1} << 20;
  // How long a reply made for one request (one account's transactions)
  // waits in all for its turn to be built and for room in the reply budget
  // before it is answered 503.
  std::chrono::milliseconds reply_room_wait{3000};
};

// What the server needs from the node, as values and hooks. Filled once at
// start-up and shared by every connection; handlers read it concurrently.
struct ServerContext {
  tolvex::seed::SeedLink seed;  // seed flag, seed address and the ledger hooks of the relay
  RouteTable routes;
  ServerLimits limits;
  // Bytes of request bodies in flight across all connections, charged as they
  // arrive. A read that would pass it waits (the reading paused), the oldest
  // body served first; a body's waits here and in parse_budget add up to at
  // most limits.read_timeout, then 503. A body waiting here while it holds
  // room gives it back at once (503) when an older waiting body cannot fit
  // without it (see server/budget.hpp).
  std::shared_ptr<AsyncBudget> body_budget = std::make_shared<AsyncBudget>(kBodyBudgetBytes);
  // The memory parsing those bodies may take (json::parsed_size_bound of each
  // non-empty body), charged once the body is read, held while its handler
  // runs; waits the same way (one-shot, in the order asked).
  std::shared_ptr<AsyncBudget> parse_budget = std::make_shared<AsyncBudget>(kParseBudgetBytes);
  // Replies that grow with a table: the newest text of each table is served
  // whatever this holds; older texts and those made for one request hold
  // room here until their last reader has been sent them, and their readers
  // give way when they fall behind (server/reply_budget.hpp). At most
  // kTableReplyBuilds of those built per request are built at once.
  std::shared_ptr<ReplyBudget> reply_budget = std::make_shared<ReplyBudget>(kReplyBudgetBytes, kReplyKeepPace);
  std::shared_ptr<AsyncBudget> table_reply_builds = std::make_shared<AsyncBudget>(kTableReplyBuilds);
  // The texts every reader of one version shares: the ledger sync and lists,
  // the peer table of the bootstrap, and on an ordinary node the seed's
  // bootstrap answer.
  std::shared_ptr<TableTexts> table_texts = std::make_shared<TableTexts>();
  // The settlement gate's look-up: true when a recent peer (a seed peer, or
  // one seen within the last 900 s) has an endpoint whose host is the given
  // caller IP. Reads the peer table in place, without copying it.
  RecentPeerCheck is_recent_peer_at;
  // Where the dashboard's files are looked up and opened, off the event loops:
  // threads made at start with the node state. Null in a context built alone
  // (tests): files are then looked up on the loop.
  std::shared_ptr<common::ThreadPool> file_pool;

  bool is_seed() const { return seed.is_seed; }
  // Whether a request with this head (request line and fields) is dropped
  // unanswered, as soon as its head is read.
  bool drops_request(std::string_view request_head) const { return seed.drops_request(request_head); }
};

// Runs the route table for a request that is not a preflight. A request
// relayed to the seed is answered with the seed's answer when one came; else
// it is handled here as any other (as the seed handles it), except when the
// node had no descriptor or memory free to ask the seed (503, nothing made
// here), and except that once the seed may have received the change, a local
// change that fails for this node's own shortage is answered 504
// (may_stand_at_seed_response), never with a reply that asks for it again.
boost::asio::awaitable<Response> dispatch_request(const ParsedRequest& request, RequestContext& context);

// The seed's answer to a request relayed to it, as this node passes it on:
// its status and body, and its Retry-After field.
Response seed_answer_response(const seed::SeedAnswer& answer);

}  // namespace tolvex::server
