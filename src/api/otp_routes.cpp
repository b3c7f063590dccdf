// One-time codes (request, verify) and the SMTP settings routes (read, save,
// test mail). The server's dispatch has already relayed the two code routes to
// the seed on an ordinary node and run the loopback checks of the SMTP routes.
#include <fmt/format.h>

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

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

constexpr std::string_view kRateLimited = "Rate limit: verification codes are limited to 1 per 60 seconds per target.";
constexpr std::string_view kInvalidCode = "Invalid or expired 6-digit verification code";
constexpr std::string_view kBadRecipient = "Please provide a valid recipient email address";
constexpr std::string_view kTestCode = "370628";
constexpr std::string_view kSaveFailed = "Zoho Mail SMTP configuration could not be saved";

std::string normalised_target(std::string_view target) { return common::to_lower(common::trim(target)); }

// "target", then "email", then "mobile".
std::optional<std::string> target_field(const json::Value& body) {
  return server::body_text(body, {"target", "email", "mobile"});
}

// The RoleGated look-up, under the ledger lock for its duration only.
bool role_allowed(node::NodeState& state, std::string_view requester) {
  return state.ledger->with([&](ledger::Ledger& l) {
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

// The reply to a code request. Every text it holds but a failed mail's error
// is known before the code is made.
Response otp_reply(std::string_view target, std::string_view sender, std::string_view status, bool configured,
                   std::string_view message) {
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
  return server::json_response(200, reply);
}

// Appends the code's line to the outbox; a line that finds no memory is lost
// as one that cannot be written is.
void log_to_outbox(node::NodeState& state, std::string_view status, std::string_view purpose, std::string_view sender,
                   std::string_view target, const std::string& code) {
  try {
    json::Value line = json::Value::object();
    line["delivery_status"] = status;
    line["dispatched_at"] = common::rfc3339(common::utc_now());
    line["mail_server"] = otp_mail_server_label();
    line["purpose"] = purpose;
    line["sender"] = sender;
    line["target"] = target;
    if (status != "DELIVERED_ZOHO_SMTP") line["verification_code"] = code;
    append_otp_outbox_line(state.data_dir, line);
  } catch (const std::bad_alloc&) {
  }
}

// The code stands once it is made: every reply that can follow it is made
// before it, and what runs after it either cannot fail for memory or falls
// back on a reply made before.
Reply otp_request(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string target = trimmed(target_field(*body));
  const std::string purpose = server::body_text(*body, "purpose").value_or("verification");

  const mail::ZohoSmtpConfig config = call.state.smtp_config->copy();
  const bool configured = mail::smtp_configured(config);
  const bool by_mail = configured && target.find('@') != std::string::npos;
  const std::string sender = otp_sender();
  Response logged = by_mail ? otp_reply(target, sender, "ZOHO_SMTP_FALLBACK", configured,
                                        fmt::format("Zoho Mail dispatch warning: {}. Saved in local node outbox.",
                                                    std::generic_category().message(ENOMEM)))
                            : otp_reply(target, sender, "OUTBOX_SIMULATION", configured,
                                        fmt::format("6-digit verification code generated and logged for {}", target));
  std::optional<Response> delivered;
  if (by_mail)
    delivered =
        otp_reply(target, sender, "DELIVERED_ZOHO_SMTP", configured,
                  fmt::format("Verification email successfully sent from {} to {} via Zoho Mail", sender, target));

  // One code a minute per target. A target the ledger cannot hold a code for
  // (empty, or longer than its cap) goes on to the ledger's refusal and is
  // kept nowhere.
  const std::string key = normalised_target(target);
  const bool limited = OtpMemory::keeps(key);
  if (limited && !otp_memory().try_issue(key, common::utc_now())) co_return server::error_response(429, kRateLimited);
  auto code = call.state.ledger->with([&](ledger::Ledger& l) { return l.create_otp_challenge(target, purpose); });
  if (!code) {
    if (limited) otp_memory().cancel_issue(key);
    co_return ledger_error(code.error());
  }
  if (!by_mail) {
    log_to_outbox(call.state, "OUTBOX_SIMULATION", purpose, sender, target, *code);
    co_return logged;
  }

  // The mail, and the reply that tells its failure, may find no memory: the
  // code is then answered as logged to the outbox for want of memory.
  bool mailed = false;
  std::optional<Response> failed;
  try {
    auto sent = co_await mail::send_verification_mail(config, target, *code, purpose);
    mailed = sent.has_value();
    if (sent) {
      fmt::print(stderr, "INFO [Zoho Mail Delivery] {}\n", *sent);
    } else {
      const std::string error = scrub_password(sent.error().message(), config.password);
      fmt::print(stderr, "WARN [Zoho Mail Warning] {}. Falling back to outbox log.\n", error);
      failed = otp_reply(target, sender, "ZOHO_SMTP_FALLBACK", configured,
                         fmt::format("Zoho Mail dispatch warning: {}. Saved in local node outbox.", error));
    }
  } catch (const std::bad_alloc&) {
    if (!mailed && !failed) failed = std::move(logged);
  }
  if (mailed) {
    log_to_outbox(call.state, "DELIVERED_ZOHO_SMTP", purpose, sender, target, *code);
    co_return std::move(*delivered);
  }
  log_to_outbox(call.state, "ZOHO_SMTP_FALLBACK", purpose, sender, target, *code);
  co_return std::move(*failed);
}

Reply otp_verify(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string target = trimmed(target_field(*body));
  const std::string code = trimmed(server::body_text(*body, {"code", "otp"}));
  // Checking the code changes the ledger either way (an accepted code is used
  // up, a wrong one counted): both answers, and the room for the proof an
  // accepted code gives, are made before. The room is made only for a target
  // the ledger can hold a code for (no other can be accepted), and held here:
  // a refused or failed check drops it, keeping nothing.
  const std::string key = normalised_target(target);
  json::Value accepted_value = json::Value::object();
  accepted_value["success"] = true;
  accepted_value["verified"] = true;
  Response accepted = server::json_response(200, accepted_value);
  Response refused = server::error_response(400, kInvalidCode);
  OtpMemory::ProofRoom room = OtpMemory::room_for_proof(key);
  auto verified = call.state.ledger->with([&](ledger::Ledger& l) { return l.verify_otp(target, code); });
  if (!verified) co_return ledger_error(verified.error());
  if (!*verified) co_return refused;
  // Proof for a password recovery on this node.
  otp_memory().mark_verified(std::move(room), common::utc_now());
  co_return accepted;
}

Reply smtp_get(Call call) {
  auto requester = server::query_value(call.request.query, {"account_id", "user_id"}).value_or("");
  if (!role_allowed(call.state, requester)) co_return server::error_response(403, server::kSmtpGetDenied);
  co_return server::json_response(200, settings_reply(call.state.smtp_config->copy()));
}

Reply smtp_set(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  auto requester = server::body_text(*body, {"account_id", "user_id"}).value_or("");
  if (!role_allowed(call.state, requester)) co_return server::error_response(403, server::kSmtpSetDenied);
  // The new settings count only once they are on disk: a failed write keeps
  // the old settings, in memory as in the file, and is answered as a failure.
  std::optional<std::string> save_error;
  const bool configured = call.state.smtp_config->with([&](mail::ZohoSmtpConfig& c) {
    mail::ZohoSmtpConfig updated = c;
    apply_smtp_settings_update(updated, *body);
    if (auto saved = mail::save_smtp_config(call.state.data_dir, updated); !saved) {
      save_error = saved.error().message();
      return false;
    }
    c = std::move(updated);
    return mail::smtp_configured(c);
  });
  if (save_error) co_return server::error_response(500, fmt::format("{}: {}", kSaveFailed, *save_error));
  json::Value reply = json::Value::object();
  reply["message"] = "Zoho Mail SMTP configuration saved successfully";
  reply["is_configured"] = configured;
  co_return ok(std::move(reply));
}

Reply smtp_test(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  auto requester = server::body_text(*body, {"account_id", "user_id"}).value_or("");
  if (!role_allowed(call.state, requester)) co_return server::error_response(403, server::kSmtpTestDenied);
  const std::string recipient = trimmed(server::body_text(*body, {"email", "recipient"}));
  if (recipient.empty() || recipient.find('@') == std::string::npos)
    co_return server::error_response(400, kBadRecipient);
  const mail::ZohoSmtpConfig config = call.state.smtp_config->copy();
  auto sent = co_await mail::send_verification_mail(config, recipient, std::string(kTestCode), "test_connection");
  json::Value reply = json::Value::object();
  reply["success"] = sent.has_value();
  if (sent)
    reply["message"] = *sent;
  else
    reply["error"] = scrub_password(sent.error().message(), config.password);
  co_return server::json_response(200, reply);
}

}  // namespace

void register_otp_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {
                 {RouteId::OtpRequest, otp_request},
                 {RouteId::OtpVerify, otp_verify},
                 {RouteId::SmtpSettingsGet, smtp_get},
                 {RouteId::SmtpSettingsSet, smtp_set},
                 {RouteId::SmtpTest, smtp_test},
             });
}

}  // namespace tolvex::api
