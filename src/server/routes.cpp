#include "server/routes.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <new>

#include "server/access.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"
#include "server/static_files.hpp"

namespace tolvex::server {

namespace {

enum class Method : std::uint8_t { Any, Get, Post, NotPost };
// Where in the order of evaluation a route is matched. Local: before the
// relay. Login: after the relay, before the administration checks. Admin:
// after those checks, which run for the route's path with any method. Main:
// the rest.
enum class Stage : std::uint8_t { Local, Login, Admin, Main };
constexpr bool kPrefix = true;

// One route: every fact about it stands in its row. Whether it is relayed to
// the seed (RelayedToSeed) and whether the LoopbackAdmin checks run before its
// handler (LoopbackAdmin, and RoleGated, whose role check runs inside the
// handler after them) follow from its access class.
struct Route {
  std::string_view path;
  Method method;
  RouteId id;
  Stage stage;
  ApiAccessClass access;
  bool prefix = false;  // the path is a prefix of the request path
};

using enum Method;
using enum Stage;
using enum RouteId;
using enum ApiAccessClass;
// clang-format off
constexpr Route kRoutes[] = {
    // path                             method   route                   stage  access
    // Node-local routes: matched before the relay, never relayed.
    {"/api/status",                      Any,     Status,                 Local, Open},
    {"/api/health",                      Any,     Health,                 Local, Open},
    {"/api/network/stats",               Any,     NetworkStats,           Local, Open},
    {"/api/network/bootstrap",           Any,     NetworkBootstrap,       Local, Open},
    {"/api/network/heartbeat",           Post,    NetworkHeartbeat,       Local, Open},
    {"/api/network/disconnect",          Post,    NetworkDisconnect,      Local, Open},
    {"/api/settings/mobile-policy",      Post,    MobilePolicySet,        Local, LoopbackAdmin},
    {"/api/settings/mobile-policy",      NotPost, MobilePolicyGet,        Local, Open},
    {"/api/settings/cpu-threads",        Post,    CpuThreadsSet,          Local, LoopbackAdmin},
    {"/api/settings/cpu-threads",        NotPost, CpuThreadsGet,          Local, Open},
    {"/api/settings/autoupdate",         Post,    AutoupdateSet,          Local, LoopbackAdmin},
    {"/api/settings/autoupdate",         NotPost, AutoupdateGet,          Local, Open},
    {"/api/updates/check",               Post,    UpdatesCheck,           Local, LoopbackAdmin},
    {"/api/updates/manifest",            Any,     UpdatesManifest,        Local, Open},
    {"/api/updates/manifest/android",    Any,     UpdatesManifestAndroid, Local, Open},
    {"/api/ledger/sync",                 Any,     LedgerSync,             Local, Open},
    {"/api/model/status",                Any,     ModelStatus,            Local, Open},
    {"/api/model/info",                  Any,     ModelInfo,              Local, Open},
    {"/api/model/sync",                  Post,    ModelSync,              Local, Open},
    {"/api/model/download",              Any,     ModelDownload,          Local, Open},
    {"/api/model/chunk",                 Any,     ModelChunk,             Local, Open},
    {"/api/model/chunks/manifest",       Any,     ModelChunksManifest,    Local, Open},
    {"/api/models/diffusion-status",     Any,     DiffusionStatus,        Local, Open},
    {"/api/models/download-diffusion",   Post,    DownloadDiffusion,      Local, Open},
    {"/api/hardware/attest",             Post,    HardwareAttest,         Local, Open},
    {"/api/images/",                     Get,     Images,                 Local, Open, kPrefix},
    {"/api/p2p/activation-stream",       Post,    ActivationStream,       Local, Open},
    {"/api/swarm/draft-verify",          Post,    DraftVerify,            Local, Open},
    {"/api/swarm/tree-of-thought",       Post,    TreeOfThought,          Local, Open},
    // Login and the user list: after the relay, before the administration checks.
    {"/api/auth/login",                  Post,    AuthLogin,              Login, Open},
    {"/api/auth/users",                  Any,     AuthUsers,              Login, Open},
    // Administration: the LoopbackAdmin checks run for these paths with any method.
    {"/api/stop",                        Post,    Stop,                   Admin, LoopbackAdmin},
    {"/api/resume",                      Post,    Resume,                 Admin, LoopbackAdmin},
    {"/api/drain",                       Post,    Drain,                  Admin, LoopbackAdmin},
    {"/api/uninstall",                   Post,    Uninstall,              Admin, LoopbackAdmin},
    {"/api/node/remove",                 Post,    NodeRemove,             Admin, LoopbackAdmin},
    // Ledger and accounts.
    {"/api/ledger/balance",              Any,     LedgerBalance,          Main,  Open},
    {"/api/ledger/transactions",         Any,     LedgerTransactions,     Main,  Open},
    {"/api/ledger/transfer",             Post,    LedgerTransfer,         Main,  RelayedToSeed},
    {"/api/ledger/donate",               Post,    LedgerDonate,           Main,  RelayedToSeed},
    {"/api/auth/register",               Post,    AuthRegister,           Main,  RelayedToSeed},
    {"/api/auth/profile",                Post,    AuthProfile,            Main,  RelayedToSeed},
    {"/api/auth/recover",                Post,    AuthRecover,            Main,  RelayedToSeed},
    {"/api/auth/change-password",        Post,    AuthChangePassword,     Main,  RelayedToSeed},
    {"/api/auth/link-mobile",            Post,    AuthLinkMobile,         Main,  RelayedToSeed},
    {"/api/auth/check-mobile",           Post,    AuthCheckMobile,        Main,  Open},
    {"/api/feedback",                    Get,     FeedbackList,           Main,  Open},
    {"/api/feedback",                    Post,    FeedbackSubmit,         Main,  RelayedToSeed},
    {"/api/auth/otp/request",            Post,    OtpRequest,             Main,  RelayedToSeed},
    {"/api/auth/otp/verify",             Post,    OtpVerify,              Main,  RelayedToSeed},
    {"/api/settings/smtp",               Get,     SmtpSettingsGet,        Main,  RoleGated},
    {"/api/settings/smtp",               Post,    SmtpSettingsSet,        Main,  RoleGated},
    {"/api/settings/smtp/test",          Post,    SmtpTest,               Main,  RoleGated},
    // Market, offers and reserves.
    {"/api/market/listings",             Any,     MarketListings,         Main,  Open},
    {"/api/market/create",               Post,    MarketCreate,           Main,  RelayedToSeed},
    {"/api/market/cancel",               Post,    MarketCancel,           Main,  RelayedToSeed},
    {"/api/market/trade",                Post,    MarketTrade,            Main,  RelayedToSeed},
    {"/api/offers",                      Any,     Offers,                 Main,  Open},
    {"/api/offers/create",               Post,    OffersCreate,           Main,  RelayedToSeed},
    {"/api/offers/claim",                Post,    OffersClaim,            Main,  RelayedToSeed},
    {"/api/reserves",                    Any,     Reserves,               Main,  Open},
    {"/api/reserves/grants",             Any,     ReserveGrants,          Main,  Open},
    {"/api/reserves/settings",           Post,    ReserveSettings,        Main,  RelayedToSeed},
    {"/api/reserves/withdraw",           Post,    ReserveWithdraw,        Main,  RelayedToSeed},
    {"/api/reserves/grant/request",      Post,    GrantRequest,           Main,  RelayedToSeed},
    {"/api/reserves/grant/approve",      Post,    GrantApprove,           Main,  RelayedToSeed},
    {"/api/reserves/grant/deny",         Post,    GrantDeny,              Main,  RelayedToSeed},
    {"/api/reserves/loan/approve",       Post,    LoanApprove,            Main,  RelayedToSeed},
    {"/api/reserves/replica/mint",       Post,    ReplicaMint,            Main,  RelayedToSeed},
    {"/api/reserves/replica/burn",       Post,    ReplicaBurn,            Main,  RelayedToSeed},
    {"/api/reserves/dormant-sweep",      Post,    DormantSweep,           Main,  RelayedToSeed},
    // Mesh and compute.
    {"/api/p2p/jobs/poll",               Get,     JobsPoll,               Main,  Open},
    {"/api/p2p/jobs/submit",             Post,    JobsSubmit,             Main,  Open},
    {"/api/p2p/compute",                 Post,    P2pCompute,             Main,  Open},
    {"/api/compute/execute",             Post,    ComputeExecute,         Main,  Open},
    {"/api/ledger/settle-compute",       Post,    SettleCompute,          Main,  SettlementGated},
    // Evolution.
    {"/api/evolution/status",            Any,     EvolutionStatus,        Main,  Open},
    {"/api/evolution/train",             Post,    EvolutionTrain,         Main,  Open},
    {"/api/evolution/curiosity",         Post,    EvolutionCuriosity,     Main,  Open},
};
// clang-format on

bool takes_loopback_checks(const Route& r) { return r.access == LoopbackAdmin || r.access == RoleGated; }

bool method_fits(Method m, std::string_view method) {
  switch (m) {
    case Any: return method != "OPTIONS";
    case Get: return method == "GET";
    case Post: return method == "POST";
    case NotPost: return method != "POST" && method != "OPTIONS";
  }
  return false;
}

const Route* find_route(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    const bool path_fits = r.prefix ? path.starts_with(r.path) : path == r.path;
    if (path_fits && method_fits(r.method, method)) return &r;
  }
  return nullptr;
}

// The route's handler, the static files when none is registered yet.
boost::asio::awaitable<Response> run_route(const Route& route, const ParsedRequest& request, RequestContext& context) {
  if (takes_loopback_checks(route)) {
    if (auto refusal = loopback_admin_refusal(request)) co_return error_response(403, *refusal);
  }
  if (const RouteHandler* handler = context.server->routes.find(route.id))
    co_return co_await (*handler)(request, context);
  co_return co_await serve_static_file_off_loop(request.path, context.web_root, context.server->file_pool.get());
}

// A path whose LoopbackAdmin checks run whatever the method.
bool is_admin_path(std::string_view path) {
  for (const auto& r : kRoutes)
    if (r.stage == Admin && r.path == path) return true;
  return false;
}

}  // namespace

std::optional<RouteId> match_route(std::string_view method, std::string_view path) {
  if (const Route* r = find_route(method, path)) return r->id;
  return std::nullopt;
}

ApiAccessClass access_class(RouteId id) {
  for (const auto& r : kRoutes)
    if (r.id == id) return r.access;
  return Open;
}

Response seed_answer_response(const seed::SeedAnswer& answer) {
  Response reply = json_response(answer.status, answer.body);
  reply.retry_after = answer.retry_after;
  return reply;
}

namespace {

// Everything after the relay: the login routes, the administration checks,
// the other routes and the static files.
boost::asio::awaitable<Response> handle_here(const Route* route, const ParsedRequest& request,
                                             RequestContext& context) {
  if (route && route->stage == Login) co_return co_await run_route(*route, request, context);

  if (is_admin_path(request.path)) {
    if (auto refusal = loopback_admin_refusal(request)) co_return error_response(403, *refusal);
  }

  if (route) co_return co_await run_route(*route, request, context);
  co_return co_await serve_static_file_off_loop(request.path, context.web_root, context.server->file_pool.get());
}

// The text of the 504 a change the seed may have gets when there is no
// memory to answer otherwise: made once.
const std::string& may_stand_at_seed_text() {
  static const std::string text = may_stand_at_seed_response(seed::kOwnShortageCause).body;
  return text;
}

// A change the seed may have received without answering in time, made here
// as well (the next sync settles which stands). When it cannot be made here
// for this node's own shortage, the reply must not ask for it again, as a
// 503 would: sent again, it could stand at the seed twice. `unsure` is that
// reply for want of memory, made before the seed was asked.
boost::asio::awaitable<Response> handle_here_after_seed_may_have_it(const Route* route, const ParsedRequest& request,
                                                                    RequestContext& context, Response unsure) {
  try {
    Response local = co_await handle_here(route, request, context);
    if (!invites_retry(local)) co_return local;
    co_return may_stand_at_seed_response(local.retry_cause.empty() ? seed::kOwnShortageCause : local.retry_cause);
  } catch (const std::bad_alloc&) {
  }
  co_return unsure;
}

}  // namespace

boost::asio::awaitable<Response> dispatch_request(const ParsedRequest& request, RequestContext& context) {
  const Route* route = find_route(request.method, request.path);
  if (route && route->stage == Local) co_return co_await run_route(*route, request, context);

  const ServerContext& server = *context.server;
  // A request some node relayed here is handled here: passing it on again
  // could bring it back to this node (a seed name that leads to itself).
  if (route && route->access == RelayedToSeed && !server.seed.acts_as_seed() && !is_relayed(request)) {
    // Made before the seed is asked: once the seed may have the change, a
    // reply that finds no memory to be built cannot tell the caller it
    // failed, or to retry it (a retry would make it twice).
    Response taken = json_text_response(200, std::string(kAppliedBody));
    Response unsure = json_text_response(504, may_stand_at_seed_text());
    auto answer = co_await seed::relay_ledger_request_to_seed(server.seed, request.path, request.body);
    if (answer) {
      if (!answer->unread) {
        try {
          if (const auto& observe = server.routes.relay_observer()) observe(request, answer->status, answer->body);
          co_return seed_answer_response(*answer);
        } catch (const std::bad_alloc&) {
        }
      }
      if (answer->status == 200) co_return taken;
      // The seed refused it: nothing stands, and the caller may try again.
      co_return reply_budget_busy_response();
    }
    switch (answer.error()) {
      // The seed could not be asked for this node's own shortage: it may well
      // be there, so the change is not made here for the next sync to undo.
      case seed::RoadMiss::NodeShort: co_return own_shortage_response(seed::kRelayShortMessage);
      case seed::RoadMiss::NoAnswer:
        co_return co_await handle_here_after_seed_may_have_it(route, request, context, std::move(unsure));
      case seed::RoadMiss::Unreached:
      case seed::RoadMiss::ThisNode: break;
    }
  }
  co_return co_await handle_here(route, request, context);
}

}  // namespace tolvex::server
