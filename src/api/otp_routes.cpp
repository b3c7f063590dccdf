// One-time codes (request, verify) and the SMTP settings routes (read, save,
// test mail). The server's dispatch has already relayed the two code routes to
// the seed on an ordinary node and run the loopback checks of the SMTP routes.
#include <fmt/format.h>

#include "api/otp_memory.hpp"
#include "api/otp_support.hpp"
#include "api/route_groups.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "ledger/ledger.hpp"
#include "mail/smtp_config.hpp"
#include "mail/verification_mail.hpp"
#include "node/node_state.hpp"
#include "server/access.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

using server::ParsedRequest;
using server::RequestContext;
using server::Response;
using Handler = boost::asio::awaitable<Response>;

constexpr std::string_view kInvalidJson = "Invalid JSON body";
constexpr std::string_view kRateLimited =
    "Rate limit: verification codes are limited to 1 per 60 seconds per target.";
constexpr std::string_view kInvalidCode = "Invalid or expired 6-digit verification code";
constexpr std::string_view kBadRecipient = "Please provide a valid recipient email address";
constexpr std::string_view kTestCode = "370628";

std::string normalised_target(std::string_view target) { return common::to_lower(common::trim(target)); }

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(common::trim(*text)) : std::string();
}

// "target", then "email", then "mobile".
std::optional<std::string> target_field(const json::Value& body) {
  return server::body_text_or_mobile(server::body_text_or_email(server::body_text(body, "target"), body), body);
}

// The RoleGated look-up, under the ledger lock for its duration only.
bool role_allowed(const StatePtr& state, std::string_view requester) {
  return state->ledger->with([&](ledger::Ledger& l) {
    return server::role_gate_allows(requester, [&](std::string_view id) -> std::optional<std::string> {
      auto account = l.get_account(id);
      if (!account) return std::nullopt;
      return account->role;
    });
  });
}

json::Value settings_reply(const mail::ZohoSmtpConfig& c) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["enabled"] = c.enabled;
  v["host"] = c.host;
  v["port"] = static_cast<unsigned>(c.port);
  v["user"] = c.user;
  v["sender_name"] = c.sender_name;
  v["is_configured"] = mail::smtp_configured(c);
  v["has_password"] = !common::trim(c.password).empty();
  return v;
}

Handler otp_request(StatePtr state, const ParsedRequest& req) {
  auto body = json::parse(req.body);
  if (!body) co_return server::error_response(400, kInvalidJson);
  const std::string target = trimmed(target_field(*body));
  const std::string purpose = server::body_text(*body, "purpose").value_or("verification");

  // One code a minute per target; an empty target goes on to the ledger's refusal.
  const std::string key = normalised_target(target);
  const bool limited = !key.empty();
  if (limited && !otp_memory().try_issue(key, common::utc_now())) co_return server::error_response(429, kRateLimited);

  auto code = state->ledger->with([&](ledger::Ledger& l) { return l.create_otp_challenge(target, purpose); });
  if (!code) {
    if (limited) otp_memory().cancel_issue(key);
    co_return server::error_response(400, code.error().to_string());
  }

  const mail::ZohoSmtpConfig config = state->smtp_config->copy();
  const bool configured = mail::smtp_configured(config);
  const std::string sender = otp_sender();
  std::string status = "OUTBOX_SIMULATION";
  std::string message = fmt::format("6-digit verification code generated and logged for {}", target);
  if (configured && target.find('@') != std::string::npos) {
    auto sent = co_await mail::send_verification_mail(config, target, *code, purpose);
    if (sent) {
      fmt::print(stderr, "INFO [Zoho Mail Delivery] {}\n", *sent);
      status = "DELIVERED_ZOHO_SMTP";
      message = fmt::format("Verification email successfully sent from {} to {} via Zoho Mail", sender, target);
    } else {
      const std::string error = scrub_password(sent.error(), config.password);
      fmt::print(stderr, "WARN [Zoho Mail Warning] {}. Falling back to outbox log.\n", error);
      status = "ZOHO_SMTP_FALLBACK";
      message = fmt::format("Zoho Mail dispatch warning: {}. Saved in local node outbox.", error);
    }
  }

  json::Value line = json::Value::object();
  line["delivery_status"] = status;
  line["dispatched_at"] = common::rfc3339(common::utc_now());
  line["mail_server"] = otp_mail_server_label();
  line["purpose"] = purpose;
  line["sender"] = sender;
  line["target"] = target;
  if (status != "DELIVERED_ZOHO_SMTP") line["verification_code"] = *code;
  append_otp_outbox_line(state->data_dir, line);

  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply["target"] = target;
  reply["expires_in_seconds"] = 600;
  reply["sender"] = sender;
  reply["mail_server"] = otp_mail_server_label();
  reply["delivery_status"] = status;
  reply["smtp_delivery_status"] = status;
  reply["is_smtp_configured"] = configured;
  reply["message"] = message;
  co_return server::json_response(200, reply);
}

Handler otp_verify(StatePtr state, const ParsedRequest& req) {
  auto body = json::parse(req.body);
  if (!body) co_return server::error_response(400, kInvalidJson);
  const std::string target = trimmed(target_field(*body));
  const std::string code = trimmed(server::body_text_or_otp(server::body_text(*body, "code"), *body));
  auto verified = state->ledger->with([&](ledger::Ledger& l) { return l.verify_otp(target, code); });
  if (!verified) co_return server::error_response(400, verified.error().to_string());
  if (!*verified) co_return server::error_response(400, kInvalidCode);
  // Proof for a password recovery on this node (the target is not empty here).
  otp_memory().mark_verified(normalised_target(target), common::utc_now());
  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply["verified"] = true;
  co_return server::json_response(200, reply);
}

Handler smtp_get(StatePtr state, const ParsedRequest& req) {
  auto requester =
      server::query_text_or_user_id(server::query_value(req.query, "account_id"), req.query).value_or("");
  if (!role_allowed(state, requester)) co_return server::error_response(403, server::kSmtpGetDenied);
  co_return server::json_response(200, settings_reply(state->smtp_config->copy()));
}

Handler smtp_set(StatePtr state, const ParsedRequest& req) {
  auto body = json::parse(req.body);
  if (!body) co_return server::error_response(400, kInvalidJson);
  auto requester = server::body_text_or_user_id(server::body_text(*body, "account_id"), *body).value_or("");
  if (!role_allowed(state, requester)) co_return server::error_response(403, server::kSmtpSetDenied);
  const bool configured = state->smtp_config->with([&](mail::ZohoSmtpConfig& c) {
    apply_smtp_settings_update(c, *body);
    // A failed write leaves the new settings in force for this run.
    (void)mail::save_smtp_config(state->data_dir, c);
    return mail::smtp_configured(c);
  });
  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply["message"] = "Zoho Mail SMTP configuration saved successfully";
  reply["is_configured"] = configured;
  co_return server::json_response(200, reply);
}

Handler smtp_test(StatePtr state, const ParsedRequest& req) {
  auto body = json::parse(req.body);
  if (!body) co_return server::error_response(400, kInvalidJson);
  auto requester = server::body_text_or_user_id(server::body_text(*body, "account_id"), *body).value_or("");
  if (!role_allowed(state, requester)) co_return server::error_response(403, server::kSmtpTestDenied);
  const std::string recipient =
      trimmed(server::body_text_or_recipient(server::body_text(*body, "email"), *body));
  if (recipient.empty() || recipient.find('@') == std::string::npos)
    co_return server::error_response(400, kBadRecipient);
  const mail::ZohoSmtpConfig config = state->smtp_config->copy();
  auto sent = co_await mail::send_verification_mail(config, recipient, std::string(kTestCode), "test_connection");
  json::Value reply = json::Value::object();
  reply["success"] = sent.has_value();
  if (sent)
    reply["message"] = *sent;
  else
    reply["error"] = scrub_password(sent.error(), config.password);
  co_return server::json_response(200, reply);
}

// Binds a handler to the node state.
template <Handler (*Fn)(StatePtr, const ParsedRequest&)>
server::RouteHandler bind(const StatePtr& state) {
  return [state](const ParsedRequest& req, RequestContext&) -> Handler { return Fn(state, req); };
}

}  // namespace

void register_otp_routes(server::RouteTable& routes, const StatePtr& state) {
  using server::RouteId;
  routes.set(RouteId::OtpRequest, bind<otp_request>(state));
  routes.set(RouteId::OtpVerify, bind<otp_verify>(state));
  routes.set(RouteId::SmtpSettingsGet, bind<smtp_get>(state));
  routes.set(RouteId::SmtpSettingsSet, bind<smtp_set>(state));
  routes.set(RouteId::SmtpTest, bind<smtp_test>(state));
}

}  // namespace tolvex::api
