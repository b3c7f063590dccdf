// A ledger change that stands is answered as done. For each route that
// changes the ledger, allocation n is refused for every n the route makes for
// a request (on the handler pool, and on the saver thread for the group save
// that holds the change), one request a turn, until a request meets no
// refusal. Whenever the change is in the ledger (with its audit record), the
// reply is the route's 200: never the 503 that asks for a retry (which would
// make the change twice), a 500 or an error body; whenever the reply is a
// failure, the ledger and the audit log hold nothing of the change.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/otp_memory.hpp"
#include "common/crypto.hpp"
#include "common/thread_pool.hpp"
#include "common/time.hpp"
#include "evolution/evolution_engine.hpp"
#include "ledger/ledger.hpp"
#include "support/api_node.hpp"
#include "support/refusing_heap.hpp"

namespace tolvex::api {
namespace {

namespace asio = boost::asio;
namespace heap = tolvex::testing::refusing_heap;
using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

// One request and what it is dispatched with, kept alive by the coroutine
// that runs it.
struct Request {
  server::ParsedRequest parsed;
  server::RequestContext context;
};

struct Handled {
  std::optional<server::Response> reply;
  std::exception_ptr fault;  // what escaped the handler (the connection answers it)
  bool refused = false;      // the chosen allocation was asked for
};

// Dispatches the request with allocation n refused, counted from the
// dispatch's start to its end over the threads that run the route and the
// ledger (marked by count_route_threads): the handler pool's and the saver's.
asio::awaitable<Handled> handle_refusing(std::shared_ptr<Request> request, std::uint64_t n) {
  Handled handled;
  heap::taken = 0;
  heap::refused = false;
  heap::only_marked = true;
  heap::refuse_at.store(n, std::memory_order_release);
  try {
    handled.reply.emplace(co_await server::dispatch_request(request->parsed, request->context));
  } catch (...) {
    handled.fault = std::current_exception();
  }
  heap::refuse_at = 0;
  heap::only_marked = false;
  handled.refused = heap::refused;
  co_return handled;
}

// What the client of the request is told, as a connection would write it: the
// handler's reply, or for a handler that threw, the fault reply's status (503
// "retry later" for memory, else 500). Status 0: no answer at all.
struct Answer {
  Reply reply;
  bool refused = false;
};

Answer post_refusing(ApiNode& node, const std::string& path, std::string body, std::string peer,
                     const std::string& headers, std::uint64_t n) {
  auto request = std::make_shared<Request>(Request{{}, {node.ctx, node.web_dir()}});
  server::ParsedRequest& r = request->parsed;
  r.method = "POST";
  r.target = r.path = path;
  r.head = "POST " + path + " HTTP/1.1\r\nHost: node" + (headers.empty() ? "" : "\r\n" + headers);
  r.body = std::move(body);
  r.peer = server::PeerAddress{std::move(peer), 50000};

  std::promise<std::future<Handled>> spawned;
  asio::post(node.runner.io(), [&] {
    spawned.set_value(asio::co_spawn(node.runner.io(), handle_refusing(request, n), asio::use_future));
  });
  std::future<Handled> done = spawned.get_future().get();
  Answer answer;
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    heap::refuse_at = 0;
    heap::only_marked = false;
    ADD_FAILURE() << "no answer within a minute";
    std::_Exit(1);  // the request still runs on what this frame holds
  }
  Handled handled;
  try {
    handled = done.get();
  } catch (const std::future_error&) {
    return answer;  // the request was dropped unanswered
  }
  answer.refused = handled.refused;
  if (handled.reply) {
    answer.reply = Reply::parse(tolvex::testing::streamed_reply_bytes(*handled.reply));
  } else {
    try {
      std::rethrow_exception(handled.fault);
    } catch (const std::bad_alloc&) {
      answer.reply.status = 503;
    } catch (...) {
      answer.reply.status = 500;
    }
  }
  return answer;
}

// Marks the threads a route's handling runs on as the ones whose allocations
// count: each thread of the handler pool, and the ledger's saver thread.
void count_route_threads(ApiNode& node) {
  common::ThreadPool& pool = *node.state->handler_pool;
  std::latch marked(static_cast<std::ptrdiff_t>(pool.size()));
  // Each task holds its thread until all have started: one on every thread.
  for (std::size_t i = 0; i < pool.size(); ++i)
    asio::post(pool.executor(), [&marked] {
      heap::counted = true;
      marked.arrive_and_wait();
    });
  marked.wait();
  // After-save callbacks run on the saver thread.
  std::promise<void> saved;
  node.state->ledger->change(
      [](ledger::Ledger& l) {
        ASSERT_TRUE(l.transfer("ann", "bob", 1));
        l.after_saved([] { heap::counted = true; });
      },
      [&saved](ledger::Ledger::Result) { saved.set_value(); });
  saved.get_future().wait();
}

// A stored password hash that verifies in one round (a real one takes 10,000).
std::string quick_hash(std::string_view password) {
  const std::array<std::uint8_t, 4> salt{1, 2, 3, 4};
  return "v1$01020304$1$" + common::derive_password_digest(password, salt, 1);
}

// Sets an account's fields directly and saves (outside any refusal).
void edit_account(ApiNode& node, const std::string& id, const std::function<void(ledger::AccountRecord&)>& edit) {
  node.state->ledger->with([&](ledger::Ledger& l) {
    auto& a = l.state_for_tests().accounts[id];
    a.account_id = id;
    edit(a);
    ASSERT_TRUE(l.save());
  });
}

std::string code_for(ApiNode& node, const std::string& target) {
  auto code = node.state->ledger->with([&](ledger::Ledger& l) { return l.create_otp_challenge(target, "recovery"); });
  EXPECT_TRUE(code);
  return code.value_or("");
}

const json::Value& member(const Reply& r, std::string_view key) {
  static const json::Value null;
  const json::Value* v = r.body.find(key);
  return v ? *v : null;
}
bool text_is(const json::Value& v, std::string_view key, std::string_view text) {
  const std::string* t = v.get_string(key);
  return t && *t == text;
}

// One route that changes the ledger. `request` readies the ledger for the
// n-th request (each makes a change of its own) and gives its body; `done`
// tells the route's reply to a change made.
struct ChangeRoute {
  const char* name;
  const char* path;
  std::function<std::string(ApiNode&, std::uint64_t n)> request;
  const char* event_type = nullptr;  // the audit record the change carries
  std::function<bool(const Reply&, std::uint64_t n)> done;
  // A sign-in is answered as done even when its renewal was not saved.
  bool done_without_change = false;
  // How the route tells a change that failed when not by its status (a
  // training answered 200 with nothing paid, say).
  std::function<bool(const Reply&)> answered_failed = nullptr;
  // Routes of an ordinary node (the others are the seed's).
  bool on_ordinary_node = false;
  // The caller's address for the n-th request (the training route takes one
  // request a caller every 4 s).
  std::function<std::string(std::uint64_t n)> peer = nullptr;
  // Header lines the request carries besides Host.
  std::string headers = {};
};

std::vector<ChangeRoute> seed_routes() {
  return {
      {.name = "register",
       .path = "/api/auth/register",
       .request =
           [](ApiNode&, std::uint64_t n) {
             return fmt::format(R"({{"account_id":"member-{}","mobile":"+1555{}"}})", n, n);
           },
       .event_type = "USER_REGISTERED",
       .done =
           [](const Reply& r, std::uint64_t n) {
             return text_is(member(r, "account"), "account_id", fmt::format("member-{}", n)) &&
                    member(r, "grant_amount").is_number();
           }},
      {.name = "transfer",
       .path = "/api/ledger/transfer",
       .request = [](ApiNode&, std::uint64_t) { return R"({"from":"ann","to":"bob","amount":1})"; },
       .event_type = "P2P_CREDIT_TRANSFER",
       .done = [](const Reply& r, std::uint64_t) { return text_is(r.body, "message", "Transfer successful"); }},
      {.name = "profile",
       .path = "/api/auth/profile",
       .request = [](ApiNode&,
                     std::uint64_t n) { return fmt::format(R"({{"account_id":"pat","first_name":"Pat {}"}})", n); },
       .done = [](const Reply& r,
                  std::uint64_t n) { return text_is(member(r, "account"), "first_name", fmt::format("Pat {}", n)); }},
      {.name = "password change",
       .path = "/api/auth/change-password",
       .request =
           [](ApiNode& node, std::uint64_t) {
             edit_account(node, "cass", [](ledger::AccountRecord& a) { a.password_hash = quick_hash("old"); });
             return R"({"account_id":"cass","current_password":"old","new_password":"new"})";
           },
       .event_type = "USER_PASSWORD_CHANGED",
       .done = [](const Reply& r, std::uint64_t) { return text_is(r.body, "message", "Password updated on ledger"); }},
      {.name = "password recovery",
       .path = "/api/auth/recover",
       .request =
           [](ApiNode& node, std::uint64_t) {
             edit_account(node, "rae", [](ledger::AccountRecord& a) {
               a.email = "rae@x.example";
               a.password_hash = quick_hash("old");
             });
             return fmt::format(R"({{"email":"rae@x.example","new_password":"new","code":"{}"}})",
                                code_for(node, "rae@x.example"));
           },
       .event_type = "USER_PASSWORD_RECOVERED",
       .done =
           [](const Reply& r, std::uint64_t) {
             return text_is(r.body, "account_id", "rae") && text_is(r.body, "message", "Password reset on ledger");
           }},
      {.name = "mobile link",
       .path = "/api/auth/link-mobile",
       .request =
           [](ApiNode& node, std::uint64_t n) {
             const std::string id = fmt::format("lin-{}", n);
             node.add_account(id);
             node.state->ledger->with(
                 [&](ledger::Ledger& l) { l.state_for_tests().accounts.at(id).welcome_grant_balance = 0; });
             return fmt::format(R"({{"account_id":"{}","mobile":"+1666{}"}})", id, n);
           },
       .done =
           [](const Reply& r, std::uint64_t n) {
             return text_is(member(r, "account"), "mobile", fmt::format("+1666{}", n)) && member(r, "notice").is_null();
           }},
      {.name = "feedback",
       .path = "/api/feedback",
       .request =
           [](ApiNode&, std::uint64_t n) {
             return fmt::format(R"({{"user_id":"fen","category":"idea","message":"note {}"}})", n);
           },
       .event_type = "USER_FEEDBACK_SUBMITTED",
       .done = [](const Reply& r,
                  std::uint64_t n) { return text_is(member(r, "feedback"), "message", fmt::format("note {}", n)); }},
      {.name = "sign-in",
       .path = "/api/auth/login",
       .request =
           [](ApiNode& node, std::uint64_t n) {
             if (n == 0)
               edit_account(node, "lou", [](ledger::AccountRecord& a) { a.password_hash = quick_hash("pw"); });
             return R"({"identifier":"lou","credential":"pw"})";
           },
       .event_type = "USER_LOGIN_SUCCESS",
       .done = [](const Reply& r, std::uint64_t) { return text_is(member(r, "account"), "account_id", "lou"); },
       .done_without_change = true},
      {.name = "grant request",
       .path = "/api/reserves/grant/request",
       .request =
           [](ApiNode&, std::uint64_t n) {
             return fmt::format(R"({{"requester":"Manager","amount":5,"purpose":"servers {}"}})", n);
           },
       .done = [](const Reply& r,
                  std::uint64_t) { return r.body.get_string("request_id") && member(r, "grant_requests").is_array(); }},
      {.name = "reserve settings",
       .path = "/api/reserves/settings",
       .request =
           [](ApiNode& node, std::uint64_t) {
             const double now =
                 node.state->ledger->with([](ledger::Ledger& l) { return l.state().tolvex_compute_charge_pct; });
             return fmt::format(R"({{"tolvex_compute_charge_pct":{}}})", now == 0.005 ? 0.004 : 0.005);
           },
       .done = [](const Reply& r, std::uint64_t) { return text_is(r.body, "message", "Settings updated"); }},
      {.name = "compute settlement",
       .path = "/api/ledger/settle-compute",
       .request = [](ApiNode&,
                     std::uint64_t) { return R"({"requester":"sam","contributor":"cole","reward_credits":1})"; },
       .done = [](const Reply& r, std::uint64_t) { return r.text == R"({"success":true})"; }},
      {.name = "one-time code",
       .path = "/api/auth/otp/request",
       .request = [](ApiNode&, std::uint64_t n) { return fmt::format(R"({{"target":"o{}@x.example"}})", n); },
       .done =
           [](const Reply& r, std::uint64_t n) {
             return text_is(r.body, "target", fmt::format("o{}@x.example", n)) &&
                    text_is(r.body, "delivery_status", "OUTBOX_SIMULATION");
           }},
      {.name = "code check",
       .path = "/api/auth/otp/verify",
       .request =
           [](ApiNode& node, std::uint64_t n) {
             const std::string target = fmt::format("v{}@x.example", n);
             return fmt::format(R"({{"target":"{}","code":"{}"}})", target, code_for(node, target));
           },
       .done =
           [](const Reply& r, std::uint64_t n) {
             // The proof a password recovery asks for is kept as well.
             return r.text == R"({"success":true,"verified":true})" &&
                    otp_memory().recently_verified(fmt::format("v{}@x.example", n), common::utc_now());
           }},
      {.name = "training reward",
       .path = "/api/evolution/train",
       .request = [](ApiNode&, std::uint64_t n) { return fmt::format(R"({{"contributor":"trainer-{}"}})", n); },
       .done =
           [](const Reply& r, std::uint64_t) {
             return member(r, "contributor_reward_paid").as_double() > 0 && member(r, "training_task").is_object() &&
                    text_is(r.body, "funded_by", "reserve:ai_treasury");
           },
       .answered_failed =
           [](const Reply& r) {
             return r.status != 200 ||
                    (member(r, "contributor_reward_paid").as_double() == 0.0 && member(r, "training_task").is_object());
           },
       .peer = [](std::uint64_t n) { return fmt::format("10.{}.{}.{}", n >> 16 & 255, n >> 8 & 255, n & 255); }},
  };
}

std::vector<ChangeRoute> job_routes() {
  return {
      {.name = "job settlement",
       .path = "/api/compute/execute",
       .request =
           [](ApiNode&, std::uint64_t) {
             return R"({"prompt":"What is 6 * 7?","mode":"byoh_private","requester":"sam","contributor":"cole"})";
           },
       .event_type = "JOB_VERIFIED_AND_SETTLED",
       .done =
           [](const Reply& r, std::uint64_t) {
             const std::string* output = r.body.get_string("output");
             return r.body.get_bool("success") == true && output &&
                    output->find("[Mesh Verification") != std::string::npos && member(r, "job_history").is_array();
           },
       .answered_failed = [](const Reply& r) { return r.status != 200 || r.body.get_bool("success") == false; },
       .on_ordinary_node = true,
       // Marked as relayed to this node: settled here alone, with no
       // settlement relayed on to a seed.
       .headers = std::string(seed::kRelayMarkField)},
  };
}

class AnswersAfterChange : public ::testing::Test {
 protected:
  AnswersAfterChange() {
    for (ApiNode* at : {&seed, &ordinary}) {
      at->fund("ann", 1e9);
      at->fund("bob", 0);
      at->fund("sam", 1e9);
      at->fund("cole", 0);
    }
    seed.fund("reserve:ai_treasury", 1e9);  // every training reward is paid
    for (const char* id : {"pat", "cass", "rae", "fen", "lou"}) seed.add_account(id);
    // Training works on the newest shard (none would send for one).
    seed.state->evolution->store_shard(evolution::KnowledgeShard{
        "shard-1", "test", "consensus", "Nodes agree on adapter updates through short proofs.", true, {}});
    count_route_threads(seed);
    count_route_threads(ordinary);
  }

  // Requests each route in turn with allocation 1, 2, 3, ... refused until a
  // request meets no refusal, and checks each outcome.
  void check(ApiNode& node, const std::vector<ChangeRoute>& routes);

  ApiNode seed{/*is_seed=*/true};
  ApiNode ordinary;
};

// What is wrong with one request's outcome; nothing when it holds.
std::optional<std::string> fault_in(const ChangeRoute& route, std::uint64_t n, const Reply& reply, bool changed,
                                    bool recorded, const std::string& event_type) {
  const bool answered_done = reply.status == 200 && route.done(reply, n);
  const bool answered_failed = route.answered_failed ? route.answered_failed(reply) : reply.status != 200;
  const std::string told = fmt::format("answered {} {}", reply.status, reply.text);
  if (!answered_done && !answered_failed) return "neither done nor failed: " + told;
  if (changed) {
    if (!answered_done) return "the change stands but was " + told;
    if (route.event_type && !recorded) return "the change stands without its record";
    if (route.event_type && event_type != route.event_type) return "the change stands with a record " + event_type;
  } else {
    if (recorded) return "a record of a change that is not there, " + told;
    if (answered_done && !route.done_without_change) return "a change that is not there was " + told;
  }
  return std::nullopt;
}

// The audit records appended to the node's log since it was `from` bytes long.
std::vector<json::Value> records_since(ApiNode& node, std::uintmax_t from) {
  std::vector<json::Value> out;
  std::ifstream in(node.data_dir() / "tolvex_audit.jsonl", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  return out;
}

std::uintmax_t audit_size(ApiNode& node) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(node.data_dir() / "tolvex_audit.jsonl", ec);
  return ec ? 0 : size;
}

void AnswersAfterChange::check(ApiNode& node, const std::vector<ChangeRoute>& routes) {
  for (const ChangeRoute& route : routes) {
    // A first request with nothing refused makes what the handling makes
    // once per node (the hand-off services of its thread pools).
    const std::string warm_up = route.request(node, 0);
    post_refusing(node, route.path, warm_up, route.peer ? route.peer(0) : "127.0.0.1", route.headers, 0);
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 100'000u) << route.name << ": the request never got through";
      std::string body = route.request(node, n);
      const ledger::LedgerState before = node.state->ledger->with([](ledger::Ledger& l) { return l.state(); });
      const std::uintmax_t audit_before = audit_size(node);

      const Answer answer =
          post_refusing(node, route.path, std::move(body), route.peer ? route.peer(n) : "127.0.0.1", route.headers, n);

      const bool changed = !node.state->ledger->with([&](ledger::Ledger& l) { return l.state() == before; });
      const auto records = records_since(node, audit_before);
      const std::string* event_type = records.empty() ? nullptr : records.back().get_string("event_type");
      auto fault = fault_in(route, n, answer.reply, changed, !records.empty(), event_type ? *event_type : "");
      if (!fault && !answer.refused && !changed) fault = "the request met no refusal and changed nothing";
      if (fault) {
        ADD_FAILURE() << route.name << ", allocation " << n << " refused: " << *fault;
        break;  // on to the next route
      }
      if (!answer.refused) break;
    }
  }
}

TEST_F(AnswersAfterChange, TheSeedsChangesStandOnlyWithTheirRepliesAndRecords) { check(seed, seed_routes()); }

// A job this node ran and settled: the settlement with its record, the
// history and the reply made with it.
TEST_F(AnswersAfterChange, AJobSettledHereStandsOnlyWithItsReplyAndRecord) { check(ordinary, job_routes()); }

}  // namespace
}  // namespace tolvex::api
