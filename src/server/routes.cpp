#include "server/routes.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "server/access.hpp"
#include "server/response.hpp"
#include "server/static_files.hpp"

namespace tolvex::server {

namespace {

enum class Method : std::uint8_t { Any, Get, Post, NotPost };
// Local: node-local, before the relay. Login: after the relay, before the
// administration checks. Main: the rest.
enum class Stage : std::uint8_t { Local, Login, Main };

struct Route {
  std::string_view path;
  Method method;
  RouteId id;
  Stage stage;
  bool loopback_guard = false;  // the LoopbackAdmin checks run before the handler
  bool prefix = false;
};

using enum RouteId;
constexpr Route kRoutes[] = {
    // Node-local routes.
    {"/api/status", Method::Any, Status, Stage::Local},
    {"/api/health", Method::Any, Health, Stage::Local},
    {"/api/network/stats", Method::Any, NetworkStats, Stage::Local},
    {"/api/network/bootstrap", Method::Any, NetworkBootstrap, Stage::Local},
    {"/api/network/heartbeat", Method::Post, NetworkHeartbeat, Stage::Local},
    {"/api/network/disconnect", Method::Post, NetworkDisconnect, Stage::Local},
    {"/api/settings/mobile-policy", Method::Post, MobilePolicySet, Stage::Local, true},
    {"/api/settings/mobile-policy", Method::NotPost, MobilePolicyGet, Stage::Local},
    {"/api/settings/cpu-threads", Method::Post, CpuThreadsSet, Stage::Local, true},
    {"/api/settings/cpu-threads", Method::NotPost, CpuThreadsGet, Stage::Local},
    {"/api/settings/autoupdate", Method::Post, AutoupdateSet, Stage::Local, true},
    {"/api/settings/autoupdate", Method::NotPost, AutoupdateGet, Stage::Local},
    {"/api/updates/check", Method::Post, UpdatesCheck, Stage::Local, true},
    {"/api/updates/manifest", Method::Any, UpdatesManifest, Stage::Local},
    {"/api/updates/manifest/android", Method::Any, UpdatesManifestAndroid, Stage::Local},
    {"/api/ledger/sync", Method::Any, LedgerSync, Stage::Local},
    {"/api/model/status", Method::Any, ModelStatus, Stage::Local},
    {"/api/model/info", Method::Any, ModelInfo, Stage::Local},
    {"/api/model/sync", Method::Post, ModelSync, Stage::Local},
    {"/api/model/download", Method::Any, ModelDownload, Stage::Local},
    {"/api/model/chunk", Method::Any, ModelChunk, Stage::Local},
    {"/api/model/chunks/manifest", Method::Any, ModelChunksManifest, Stage::Local},
    {"/api/models/diffusion-status", Method::Any, DiffusionStatus, Stage::Local},
    {"/api/models/download-diffusion", Method::Post, DownloadDiffusion, Stage::Local},
    {"/api/hardware/attest", Method::Post, HardwareAttest, Stage::Local},
    {"/api/images/", Method::Get, Images, Stage::Local, false, true},
    {"/api/p2p/activation-stream", Method::Post, ActivationStream, Stage::Local},
    {"/api/swarm/draft-verify", Method::Post, DraftVerify, Stage::Local},
    {"/api/swarm/tree-of-thought", Method::Post, TreeOfThought, Stage::Local},
    // Login and the user list come before the administration checks.
    {"/api/auth/login", Method::Post, AuthLogin, Stage::Login},
    {"/api/auth/users", Method::Any, AuthUsers, Stage::Login},
    // Administration (their LoopbackAdmin checks run for any method).
    {"/api/stop", Method::Post, Stop, Stage::Main},
    {"/api/resume", Method::Post, Resume, Stage::Main},
    {"/api/drain", Method::Post, Drain, Stage::Main},
    {"/api/uninstall", Method::Post, Uninstall, Stage::Main},
    {"/api/node/remove", Method::Post, NodeRemove, Stage::Main},
    // Ledger and accounts.
    {"/api/ledger/balance", Method::Any, LedgerBalance, Stage::Main},
    {"/api/ledger/transactions", Method::Any, LedgerTransactions, Stage::Main},
    {"/api/ledger/transfer", Method::Post, LedgerTransfer, Stage::Main},
    {"/api/ledger/donate", Method::Post, LedgerDonate, Stage::Main},
    {"/api/auth/register", Method::Post, AuthRegister, Stage::Main},
    {"/api/auth/profile", Method::Post, AuthProfile, Stage::Main},
    {"/api/auth/recover", Method::Post, AuthRecover, Stage::Main},
    {"/api/auth/change-password", Method::Post, AuthChangePassword, Stage::Main},
    {"/api/auth/link-mobile", Method::Post, AuthLinkMobile, Stage::Main},
    {"/api/auth/check-mobile", Method::Post, AuthCheckMobile, Stage::Main},
    {"/api/feedback", Method::Get, FeedbackList, Stage::Main},
    {"/api/feedback", Method::Post, FeedbackSubmit, Stage::Main},
    {"/api/auth/otp/request", Method::Post, OtpRequest, Stage::Main},
    {"/api/auth/otp/verify", Method::Post, OtpVerify, Stage::Main},
    {"/api/settings/smtp", Method::Get, SmtpSettingsGet, Stage::Main, true},
    {"/api/settings/smtp", Method::Post, SmtpSettingsSet, Stage::Main, true},
    {"/api/settings/smtp/test", Method::Post, SmtpTest, Stage::Main, true},
    // Market, offers and reserves.
    {"/api/market/listings", Method::Any, MarketListings, Stage::Main},
    {"/api/market/create", Method::Post, MarketCreate, Stage::Main},
    {"/api/market/cancel", Method::Post, MarketCancel, Stage::Main},
    {"/api/market/trade", Method::Post, MarketTrade, Stage::Main},
    {"/api/offers", Method::Any, Offers, Stage::Main},
    {"/api/offers/create", Method::Post, OffersCreate, Stage::Main},
    {"/api/offers/claim", Method::Post, OffersClaim, Stage::Main},
    {"/api/reserves", Method::Any, Reserves, Stage::Main},
    {"/api/reserves/grants", Method::Any, ReserveGrants, Stage::Main},
    {"/api/reserves/settings", Method::Post, ReserveSettings, Stage::Main},
    {"/api/reserves/withdraw", Method::Post, ReserveWithdraw, Stage::Main},
    {"/api/reserves/grant/request", Method::Post, GrantRequest, Stage::Main},
    {"/api/reserves/grant/approve", Method::Post, GrantApprove, Stage::Main},
    {"/api/reserves/grant/deny", Method::Post, GrantDeny, Stage::Main},
    {"/api/reserves/loan/approve", Method::Post, LoanApprove, Stage::Main},
    {"/api/reserves/replica/mint", Method::Post, ReplicaMint, Stage::Main},
    {"/api/reserves/replica/burn", Method::Post, ReplicaBurn, Stage::Main},
    {"/api/reserves/dormant-sweep", Method::Post, DormantSweep, Stage::Main},
    // Mesh and compute.
    {"/api/p2p/jobs/poll", Method::Get, JobsPoll, Stage::Main},
    {"/api/p2p/jobs/submit", Method::Post, JobsSubmit, Stage::Main},
    {"/api/p2p/compute", Method::Post, P2pCompute, Stage::Main},
    {"/api/compute/execute", Method::Post, ComputeExecute, Stage::Main},
    {"/api/ledger/settle-compute", Method::Post, SettleCompute, Stage::Main},
    // Evolution.
    {"/api/evolution/status", Method::Any, EvolutionStatus, Stage::Main},
    {"/api/evolution/train", Method::Post, EvolutionTrain, Stage::Main},
    {"/api/evolution/curiosity", Method::Post, EvolutionCuriosity, Stage::Main},
};

bool method_fits(Method m, std::string_view method) {
  switch (m) {
    case Method::Any: return method != "OPTIONS";
    case Method::Get: return method == "GET";
    case Method::Post: return method == "POST";
    case Method::NotPost: return method != "POST" && method != "OPTIONS";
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
  if (route.loopback_guard) {
    if (auto refusal = loopback_admin_refusal(request)) co_return error_response(403, *refusal);
  }
  if (const RouteHandler* handler = context.server->routes.find(route.id))
    co_return co_await (*handler)(request, context);
  co_return serve_static_file(request.path, context.web_root);
}

}  // namespace

std::optional<RouteId> match_route(std::string_view method, std::string_view path) {
  if (const Route* r = find_route(method, path)) return r->id;
  return std::nullopt;
}

ApiAccessClass access_class(RouteId id) {
  switch (id) {
    case Stop: case Resume: case Drain: case Uninstall: case NodeRemove:
    case MobilePolicySet: case CpuThreadsSet: case AutoupdateSet: case UpdatesCheck:
      return ApiAccessClass::LoopbackAdmin;
    case SmtpSettingsGet: case SmtpSettingsSet: case SmtpTest:
      return ApiAccessClass::RoleGated;
    case SettleCompute:
      return ApiAccessClass::SettlementGated;
    default:
      break;
  }
  for (const auto& r : kRoutes)
    if (r.id == id && r.method == Method::Post && is_relayed_path(r.path)) return ApiAccessClass::RelayedToSeed;
  return ApiAccessClass::Open;
}

boost::asio::awaitable<Response> dispatch_request(const ParsedRequest& request, RequestContext& context) {
  const Route* route = find_route(request.method, request.path);
  if (route && route->stage == Stage::Local) co_return co_await run_route(*route, request, context);

  const ServerContext& server = *context.server;
  if (should_relay(request, server.is_seed())) {
    auto answer = co_await mesh::relay_ledger_request_to_seed(server.seed, request.path, request.body);
    if (answer) {
      if (const auto& observe = server.routes.relay_observer()) observe(request, answer->status, answer->body);
      co_return json_response(answer->status, answer->body);
    }
  }

  if (route && route->stage == Stage::Login) co_return co_await run_route(*route, request, context);

  if (is_admin_path(request.path)) {
    if (auto refusal = loopback_admin_refusal(request)) co_return error_response(403, *refusal);
  }

  if (route) co_return co_await run_route(*route, request, context);
  co_return serve_static_file(request.path, context.web_root);
}

}  // namespace tolvex::server
