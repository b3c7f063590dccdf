// The account routes: registration, login (with its own relay to the seed for
// accounts only the seed knows), the account list, profile, password recovery
// and change, mobile linking and check, and feedback.
#include <new>

#include "api/otp_memory.hpp"
#include "api/route_groups.hpp"
#include "common/crypto.hpp"
#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "seed/seed_client.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"
#include "server/routes.hpp"

namespace tolvex::api {

namespace {

// Shared by recover for both a missing code and a code that did not verify.
inline constexpr std::string_view kRecoveryNeedsCode = "Password recovery requires a verified one-time code";

// A user sign-in (not an authority's) naming an account that holds no password
// hash: synced copies carry none, so only the seed can check the password.
bool names_account_without_password(const ledger::Ledger& l, std::string_view identifier) {
  // Matches on the lowercased, trimmed id or email and decides on the first matching account. It
  // is true only when that account has no password hash and is not an authority role.
  const std::string low = common::to_lower(common::trim(identifier));
  for (const auto& [key, a] : l.state().accounts) {
    if (common::to_lower(a.account_id) == low || (a.email && common::to_lower(*a.email) == low))
      return !a.password_hash && !ledger::is_authority_role(a.role);
  }
  return false;
}

// The account id is taken from account_id or user_id. The role is always Contributor, whatever the
// body says. An empty password leaves the account with no hash.
Reply register_account(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  ledger::NewAccount fields;
  fields.account_id = trimmed(server::body_text(*body, {"account_id", "user_id"}));
  const std::string password = server::body_text(*body, "password").value_or("");
  fields.email = server::body_text(*body, "email");
  fields.first_name = server::body_text(*body, "first_name");
  fields.last_name = server::body_text(*body, "last_name");
  fields.mobile = server::body_text(*body, "mobile");
  fields.upi_id = server::body_text(*body, "upi_id");
  fields.paypal_id = server::body_text(*body, "paypal_id");
  fields.role = "Contributor";
  if (fields.account_id.empty()) co_return server::error_response(400, "User ID is required");
  if (ledger::is_reserved_account_id(fields.account_id))
    co_return server::error_response(400, ledger::LedgerError::invariant("Account id is reserved").to_string());
  // The hash is made before the ledger commit, so that work is not done inside the commit.
  if (!password.empty()) fields.password_hash = common::hash_password(password);

  const std::string mobile = trimmed(fields.mobile);
  // Creating the account, the grant and the USER_REGISTERED record all go into one commit. Any
  // ledger error returns before a record is written.
  Response reply = co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    if (auto r = l.create_account(fields, false); !r) return ledger_error(r.error());
    double grant = 0.0;
    if (!mobile.empty()) {
      // A refused grant leaves the registration standing.
      if (auto g = l.claim_mobile_welcome_grant(fields.account_id, mobile)) grant = g->grant;
    }
    json::Value details = json::Value::object();
    details["grant"] = grant;
    record_change(call.state, l, "USER_REGISTERED", fields.account_id, std::move(details));
    json::Value done = json::Value::object();
    done["account"] = account_or_null(l.get_account(fields.account_id));
    done["grant_amount"] = grant;
    return ok(std::move(done));
  });
  // Only a registration that stands names the operator.
  if (reply.status == 200) set_operator_from_local(call.state, call.request, fields.account_id);
  co_return reply;
}

// Authenticates inside a commit that also saves the renewal. On a non-seed node it may relay the
// same body to the seed, and it sets the operator whenever a sign-in is accepted, whether locally
// or by the seed.
Reply login(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string identifier = trimmed(server::body_text(*body, {"identifier", "user_id"}));
  const std::string credential = server::body_text(*body, {"credential", "password", "seed_phrase"}).value_or("");
  if (identifier.empty()) co_return server::error_response(400, "Identifier is required");

  // The sign-in renews last_active_at (and upgrades an old password hash) as
  // a grouped change that carries its USER_LOGIN_SUCCESS record: both are
  // saved or neither. The sign-in stands when that save fails; the renewal
  // and the record are then rolled back.
  bool ask_seed = false;
  // Stays empty if the commit failed before authenticate ran; it is then filled below with the
  // save error.
  std::optional<std::expected<ledger::AccountRecord, ledger::LedgerError>> outcome;
  std::optional<Response> signed_in_reply;  // made with the renewal, for when it is saved
  auto saved = co_await commit_change(call.state, [&](ledger::Ledger& l) {
    auto& r = outcome.emplace(l.authenticate(identifier, credential));
    if (r) {
      json::Value details = json::Value::object();
      details["role"] = r->role;
      record_change(call.state, l, "USER_LOGIN_SUCCESS", r->account_id, std::move(details));
      json::Value reply = json::Value::object();
      reply["account"] = account_object(*r);
      signed_in_reply.emplace(ok(std::move(reply)));
    } else if (!call.state.acts_as_seed() && !server::is_relayed(call.request)) {
      ask_seed =
          r.error().kind == ledger::LedgerError::Kind::AccountNotFound ||
          (r.error().kind == ledger::LedgerError::Kind::AuthFailed && names_account_without_password(l, identifier));
    }
  });
  // A sign-in that found no memory before it was decided fails with that.
  if (!outcome) outcome.emplace(std::unexpected(saved.error()));
  auto& signed_in = *outcome;
  // The normal path: signed in and the renewal saved, so the reply built inside the commit is
  // sent.
  if (signed_in && saved) {
    set_operator_from_local(call.state, call.request, signed_in->account_id);
    co_return std::move(*signed_in_reply);
  }
  if (signed_in) {
    // Signed in all the same: answer the account as the ledger holds it after
    // the renewal was taken back.
    auto kept = call.state.ledger->with([&](ledger::Ledger& l) { return l.get_account(signed_in->account_id); });
    // The local account is replaced only when the refetched record has the same id.
    if (kept && kept->account_id == signed_in->account_id) signed_in = std::move(*kept);
  }
  // A sign-in refused for the node's own shortage (no memory to decide it)
  // is no word on the credential.
  const auto refusal = [&] {
    const ledger::LedgerError& why = signed_in.error();
    return why.is_own_shortage() ? ledger_error(why) : server::error_response(401, why.to_string());
  };
  // The seed is asked only when the local attempt failed and the commit flagged an unknown account
  // or a passwordless synced copy.
  if (!signed_in && ask_seed) {
    auto answer =
        co_await seed::relay_ledger_request_to_seed(call.context.server->seed, "/api/auth/login", call.request.body);
    // A seed that turned out to be this node has answered already: above.
    if (!answer && answer.error() == seed::RoadMiss::ThisNode) co_return refusal();
    if (!answer && answer.error() == seed::RoadMiss::NodeShort)
      co_return server::own_shortage_response(seed::kRelayShortMessage);
    // Any other relay miss is answered as an unknown account.
    if (!answer) co_return server::error_response(404, "Account not found");
    // A sign-in changes nothing a second one would double: ask again.
    if (answer->unread) co_return server::reply_budget_busy_response();
    // When the seed's reply holds an account object with an account_id, this node makes that
    // account its operator.
    if (const auto* account = answer->body.find("account")) {
      if (const auto* id = account->is_object() ? account->get_string("account_id") : nullptr)
        set_operator_from_local(call.state, call.request, *id);
    }
    co_return server::seed_answer_response(*answer);
  }
  // The saved-renewal and seed cases have already returned, so what reaches here is a sign-in
  // whose renewal was rolled back; it is answered from the refetched record.
  if (!signed_in) co_return refusal();

  set_operator_from_local(call.state, call.request, signed_in->account_id);
  json::Value reply = json::Value::object();
  reply["account"] = account_object(*signed_in);
  co_return ok(std::move(reply));
}

// Lists every account through the shared table reply, writing the success field before the users
// array.
Reply users(Call call) {
  co_return co_await shared_table_reply(
      call, server::LedgerList::Users, [](const ledger::Ledger& l) { return l.list_accounts(); },
      [](json::Writer& w, const std::vector<ledger::AccountRecord>& accounts) {
        w.begin_object();
        write_success(w);
        w.key("users");
        w.begin_array();
        for (const auto& a : accounts) w.value(account_object(a));
        w.end_array();
        w.end_object();
      });
}

// Fields that are absent reach update_profile as empty optionals. The reply carries the account as
// the ledger holds it after the update.
Reply profile(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string id = server::body_text(*body, {"account_id", "user_id"}).value_or("");
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    auto r = l.update_profile(id, server::body_text(*body, "first_name"), server::body_text(*body, "upi_id"),
                              server::body_text(*body, "paypal_id"));
    if (!r) return ledger_error(r.error());
    json::Value reply = json::Value::object();
    reply["account"] = account_or_null(l.get_account(id));
    return ok(std::move(reply));
  });
}

// Three paths. A code recently verified for the lowercased email allows the reset with no code.
// Otherwise a supplied code is verified within the same commit. With neither, the request is
// refused.
Reply recover(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string email = trimmed(server::body_text(*body, "email"));
  const std::string new_password = server::body_text(*body, "new_password").value_or("");
  const std::string code = trimmed(server::body_text(*body, {"code", "otp"}));
  const std::string target = common::to_lower(email);

  Response reply = co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    std::expected<std::string, ledger::LedgerError> r;
    if (otp_memory().recently_verified(target, common::utc_now())) {
      r = l.reset_password_by_email(email, new_password);
    } else if (!code.empty()) {
      auto verified = l.verify_otp(email, code);
      if (!verified) return ledger_error(verified.error());
      // A code that the ledger checked but did not accept.
      if (!*verified) return server::error_response(400, kRecoveryNeedsCode);
      r = l.reset_password_by_email(email, new_password);
      // A reset that found no memory takes the accepted code back with it.
      if (!r && is_out_of_memory(r.error())) throw std::bad_alloc();
    } else {
      return server::error_response(400, kRecoveryNeedsCode);
    }
    if (!r) return ledger_error(r.error());
    json::Value details = json::Value::object();
    details["email"] = email;
    record_change(call.state, l, "USER_PASSWORD_RECOVERED", *r, std::move(details));
    json::Value done = json::Value::object();
    done["account_id"] = std::move(*r);
    done["message"] = "Password reset on ledger";
    return ok(std::move(done));
  });
  // The remembered verification is dropped only after a successful reset, so a failed reset can be
  // retried without a new code.
  if (reply.status == 200) otp_memory().forget_verified(target);
  co_return reply;
}

// Checking the current password, setting the new one and writing the change record happen in one
// commit.
Reply change_password(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string id = trimmed(server::body_text(*body, {"account_id", "user_id"}));
  const std::string current = server::body_text(*body, "current_password").value_or("");
  const std::string next = server::body_text(*body, "new_password").value_or("");
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    if (auto r = l.change_password(id, current, next); !r) return ledger_error(r.error());
    record_change(call.state, l, "USER_PASSWORD_CHANGED", id, json::Value::object());
    json::Value reply = json::Value::object();
    reply["message"] = "Password updated on ledger";
    return ok(std::move(reply));
  });
}

// The grant claim also links the mobile. A refused claim returns the ledger's error, unlike
// registration, where a refused grant is ignored.
Reply link_mobile(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string id = trimmed(server::body_text(*body, {"account_id", "user_id"}));
  const std::string mobile = trimmed(server::body_text(*body, {"mobile", "phone"}));
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    auto claimed = l.claim_mobile_welcome_grant(id, mobile);
    if (!claimed) return ledger_error(claimed.error());
    json::Value reply = json::Value::object();
    reply["account"] = account_or_null(l.get_account(id));
    reply["grant_amount"] = claimed->grant;
    // The notice is JSON null when the ledger gives none.
    reply["notice"] = claimed->notice ? json::Value(*claimed->notice) : json::Value();
    return ok(std::move(reply));
  });
}

// Reads the ledger without committing, so nothing is saved. A missing day count is reported as 0.
Reply check_mobile(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string mobile = trimmed(server::body_text(*body, {"mobile", "phone"}));
  json::Value reply = json::Value::object();
  call.state.ledger->with([&](ledger::Ledger& l) {
    auto status = l.mobile_cooldown_status(mobile);
    reply["eligible"] = status.eligible;
    reply["cooldown_days_remaining"] = static_cast<long long>(status.days_remaining.value_or(0));
    reply["cooldown_days_total"] = static_cast<unsigned long long>(l.state().mobile_cooldown_days);
  });
  co_return ok(std::move(reply));
}

// Writes the entries, sorted, before the success field, the reverse of the users list.
Reply feedback_list(Call call) {
  co_return co_await shared_table_reply(
      call, server::LedgerList::Feedback, [](const ledger::Ledger& l) { return l.feedback_entries(); },
      [](json::Writer& w, const std::vector<ledger::FeedbackRecord>& entries) {
        w.begin_object();
        w.key("entries");
        json::write_sorted(w, entries);
        write_success(w);
        w.end_object();
      });
}

// Defaults are applied when fields are missing: anonymous for the id, General for the category and
// an empty message. contact is passed on as given.
Reply feedback_submit(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string id = server::body_text(*body, {"user_id", "account_id"}).value_or("anonymous");
  const std::string category = server::body_text(*body, "category").value_or("General");
  const std::string message = server::body_text(*body, "message").value_or("");
  auto contact = server::body_text(*body, "contact");
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    auto submitted = l.submit_feedback(id, category, message, contact);
    if (!submitted) return ledger_error(submitted.error());
    json::Value details = json::Value::object();
    details["category"] = category;
    details["id"] = submitted->id;
    record_change(call.state, l, "USER_FEEDBACK_SUBMITTED", id, std::move(details));
    json::Value reply = json::Value::object();
    reply["feedback"] = json::to_value(*submitted);
    return ok(std::move(reply));
  });
}

}  // namespace

void register_account_routes(server::RouteTable& routes, const StatePtr& state) {
  // A registration the seed accepted makes the account this node's operator,
  // as a local one would.
  std::weak_ptr<node::NodeState> weak = state;
  // The observer holds only a weak_ptr, so it does not keep the node state alive; once the state
  // is gone, lock() gives null and nothing is set.
  routes.set_relay_observer([weak](const ParsedRequest& req, std::uint16_t status, const json::Value& body) {
    // Reacts only to a relayed registration that the seed accepted with a 200.
    if (req.path != "/api/auth/register" || status != 200) return;
    const auto* account = body.find("account");
    const auto* id = account && account->is_object() ? account->get_string("account_id") : nullptr;
    if (auto s = weak.lock(); s && id) set_operator_from_local(*s, req, *id);
  });

  // Binds each route id to its handler for this node's state.
  add_routes(routes, state,
             {
                 {RouteId::AuthRegister, register_account},
                 {RouteId::AuthLogin, login},
                 {RouteId::AuthUsers, users},
                 {RouteId::AuthProfile, profile},
                 {RouteId::AuthRecover, recover},
                 {RouteId::AuthChangePassword, change_password},
                 {RouteId::AuthLinkMobile, link_mobile},
                 {RouteId::AuthCheckMobile, check_mobile},
                 {RouteId::FeedbackList, feedback_list},
                 {RouteId::FeedbackSubmit, feedback_submit},
             });
}

}  // namespace tolvex::api
