// Replies that grow with a table: the lists of the ledger, the whole-ledger
// sync and the bootstrap's peer table. Their bytes are those of their value
// form; readers of one version share one text, held within the reply budget;
// readers being sent a reply hold no handler slot; an ordinary node asks the
// seed for its table once for every caller waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "common/json_codec.hpp"
#include "ledger/ledger.hpp"
#include "node/peer_registry.hpp"
#include "server/connection.hpp"
#include "support/api_node.hpp"
#include "support/refusing_heap.hpp"

namespace tolvex::api {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::ApiNode;

// A ledger holding every record kind the lists show, with texts and numbers
// whose forms matter (escapes, non-ASCII, tiny and huge amounts, nulls).
void fill_ledger(ApiNode& node) {
  ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"dave","password":"pw","email":"d@x.example"})").status,
            200);
  node.fund("\xc3\xa9mile \"q\"", 1e21, 0.1);
  node.fund("Zed", 2.5e-7);
  node.fund("seller", 500.0);
  node.state->ledger->with([](ledger::Ledger& l) {
    ASSERT_TRUE(l.transfer("\xc3\xa9mile \"q\"", "Zed", 12.5));
    ASSERT_TRUE(l.transfer("seller", "Zed", 0.1));
    ASSERT_TRUE(l.create_sell_listing("seller", 10, 0.013, "SELL", std::nullopt, std::string("p@pay.example")));
    ASSERT_TRUE(l.create_sell_listing("seller", 2.5, 1e-9, "SELL", std::string("upi@x"), std::nullopt));
    auto offer = l.create_network_offer("USER", "Offer \xe2\x9c\x93", 5, 24, "NONE", "ALL");
    ASSERT_TRUE(offer);
    ASSERT_TRUE(l.claim_network_offer(offer->id, "Zed", "thanks\n"));
    ASSERT_TRUE(l.submit_feedback("dave", "bug", "D\xc3\xa9j\xc3\xa0 vu \"\\\"", std::nullopt));
    ASSERT_TRUE(l.submit_feedback("Zed", "idea", "more", std::string("z@x.example")));
    ASSERT_TRUE(l.request_grant(50.5, "research", "tolvex_manager"));
    ASSERT_TRUE(l.disburse_treasury_loan("loan-1", "liquidity", 1000.25));
  });
}

// {"success": true} and `members`, as ok() answered them before.
std::string value_form(json::Value members) {
  members["success"] = true;
  return server::reply_bytes(server::json_response(200, members));
}

// Each list's bytes, read while the ledger holds still, as the routes built
// them from value trees before.
std::vector<std::pair<std::string, std::string>> expected_lists(ledger::Ledger& l) {
  auto list = [](const auto& records) { return json::to_value(records); };
  json::Value users = json::Value::array();
  for (const auto& a : l.list_accounts()) {
    json::Value v = json::to_value(a);
    v.as_object().erase("password_hash");
    users.push_back(std::move(v));
  }
  json::Value reserves = json::Value::object();
  for (const auto& [id, balance] : l.reserve_balances()) reserves[id] = balance;
  json::Value settings = json::Value::object();
  settings["network_ops_share_pct"] = l.state().network_ops_share_pct;
  settings["ai_dev_share_pct"] = l.state().ai_dev_share_pct;
  settings["tolvex_compute_charge_pct"] = l.state().tolvex_compute_charge_pct;
  settings["mobile_cooldown_days"] = l.state().mobile_cooldown_days;
  const auto offers = l.offers_and_claim_logs();
  return {
      {"/api/ledger/transactions", value_form(json::Object{{"transactions", list(l.transactions())}})},
      {"/api/ledger/transactions?account=Zed",
       value_form(json::Object{{"transactions", list(l.transactions_for_account("Zed"))}})},
      {"/api/ledger/transactions?account=nobody", value_form(json::Object{{"transactions", json::Value::array()}})},
      {"/api/auth/users", value_form(json::Object{{"users", users}})},
      {"/api/feedback", value_form(json::Object{{"entries", list(l.feedback_entries())}})},
      {"/api/market/listings", value_form(json::Object{{"listings", list(l.open_market_listings())}})},
      {"/api/offers",
       value_form(json::Object{{"offers", list(offers.offers)}, {"claim_logs", list(offers.claim_logs)}})},
      {"/api/reserves", value_form(json::Object{{"reserves", reserves},
                                                {"settings", settings},
                                                {"loan_tranches", list(l.list_loan_tranches())},
                                                {"grant_requests", list(l.list_grant_requests())}})},
      {"/api/reserves/grants", value_form(json::Object{{"grant_requests", list(l.list_grant_requests())}})},
  };
}

TEST(TableReplies, ListsAreTheBytesOfTheirValueForm) {
  ApiNode node(true);
  fill_ledger(node);
  const auto cases = node.state->ledger->with([](ledger::Ledger& l) { return expected_lists(l); });
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(node.call("GET", target).raw, expected);
  }
  EXPECT_EQ(node.ctx->reply_budget->in_use(), 0u);  // each list's room went with its reply
}

// A node served on a loopback listener with `slots` handler slots.
struct ServedNode : ApiNode {
  ServedNode(bool is_seed, std::uint64_t handler_slots, std::vector<std::uint16_t> seed_ports = {})
      : ApiNode(is_seed, std::move(seed_ports)), slots(std::make_shared<server::AsyncBudget>(handler_slots)) {}
  std::string exchange(std::string_view request) { return tolvex::testing::raw_exchange(listener.port(), request); }

  std::shared_ptr<server::AsyncBudget> slots;
  tolvex::testing::IoRunner io;
  tolvex::testing::LoopbackListener listener{io.io(),
                                             [this](boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint p) {
                                               return server::serve_connection(std::move(s), p, web_dir(), ctx, slots);
                                             }};
};

constexpr std::string_view kSyncRequest = "GET /api/ledger/sync HTTP/1.1\r\nHost: node\r\n\r\n";

// The Content-Length of a reply whose head has arrived (0 when it has not).
std::uint64_t content_length(tolvex::testing::RawClient& c) {
  const std::string head = c.read_exactly(512);
  const auto at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
}

// A ledger whose sync text, about 10 MB, is more than the sockets buffer.
void fill_large_ledger(ApiNode& node) {
  node.state->ledger->with([](ledger::Ledger& l) {
    auto& accounts = l.state_for_tests().accounts;
    for (int i = 0; i < 30000; ++i) {
      ledger::AccountRecord a;
      a.account_id = "user" + std::to_string(i);
      a.first_name = std::string(250, 'f');
      accounts.emplace(a.account_id, a);
    }
  });
}

// A reader that sends its request and stops reading once the head of its
// reply has come: it holds the reply for as long as the server lets it.
struct StalledReader {
  StalledReader(std::uint16_t port, std::string_view request) : client(port, 30000ms) {
    EXPECT_TRUE(client.send(request));
    length = content_length(client);
  }
  tolvex::testing::RawClient client;
  std::uint64_t length = 0;
};

// Readers that stop reading hold their replies for as long as they like: they
// share one text of the ledger and hold no handler slot meanwhile.
TEST(TableReplies, SlowSyncReadersShareOneTextAndHoldNoSlot) {
  ServedNode node(true, /*handler_slots=*/2);
  node.ctx->limits.read_timeout = 60s;  // a stalled reader keeps its reply that long
  fill_large_ledger(node);
  std::vector<std::unique_ptr<StalledReader>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<StalledReader>(node.listener.port(), kSyncRequest));
    ASSERT_GT(stalled.back()->length, std::uint64_t{8} << 20);  // its reply is being written
  }
  EXPECT_EQ(node.ctx->table_texts->ledger_sync.builds(), 1u);  // one text for six replies
  EXPECT_EQ(node.ctx->reply_budget->in_use(), 0u);             // the newest is charged nothing
  EXPECT_EQ(node.slots->in_use(), 0u);
  auto health = tolvex::testing::Reply::parse(node.exchange("GET /api/health HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(health.status, 200);
  // The text is kept while its version holds: a new reader costs no build.
  EXPECT_EQ(tolvex::testing::Reply::parse(node.exchange(std::string(kSyncRequest))).status, 200);
  EXPECT_EQ(node.ctx->table_texts->ledger_sync.builds(), 1u);
}

// Stalled readers keep coming, each pinning a version of the ledger, while
// honest readers keep syncing: every honest sync is served the newest
// version, whatever the stalled ones hold and however small the budget; the
// stalled readers of older versions give way once they fall behind, the
// reader of the newest never.
TEST(TableReplies, ReadersPinningOlderVersionsNeverKeepTheNewestFromBeingServed) {
  ServedNode node(true, 8);
  node.ctx->limits.read_timeout = 60s;
  fill_large_ledger(node);
  // Room for one older text and a half; readers keep pace if they take the
  // whole reply within 2 s. The text is measured in-process, so no build is
  // under way (none has started over the listener) when the budget changes.
  const std::uint64_t text = node.call("GET", "/api/ledger/sync").raw.size();
  node.ctx->reply_budget = std::make_shared<server::ReplyBudget>(text * 3 / 2, 2s);
  // An honest reader waits as long as a build of the text may take on a busy machine.
  const auto honest_sync = [&] {
    tolvex::testing::RawClient c(node.listener.port(), 60000ms);
    c.send(kSyncRequest);
    c.shutdown_write();
    return tolvex::testing::Reply::parse(c.read_all());
  };
  constexpr int kRounds = 6;
  std::vector<std::unique_ptr<StalledReader>> stalled;
  for (int k = 0; k < kRounds; ++k) {
    const std::string name = "pinned" + std::to_string(k);
    node.fund(name, 1.0);
    stalled.push_back(std::make_unique<StalledReader>(node.listener.port(), kSyncRequest));
    ASSERT_GT(stalled.back()->length, std::uint64_t{8} << 20);
    const auto honest = honest_sync();
    ASSERT_EQ(honest.status, 200) << k;
    const json::Value* ledger_state = honest.body.find("ledger_state");
    ASSERT_TRUE(ledger_state && ledger_state->find("accounts")) << honest.raw.size();
    EXPECT_TRUE(ledger_state->find("accounts")->find(name)) << k;
  }
  // Honest readers go on until every older reader has been cut (each new
  // reader looks at the others' pace).
  for (int i = 0; i < 300 && node.ctx->reply_budget->readers_cut() < kRounds - 1; ++i) {
    EXPECT_EQ(honest_sync().status, 200);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(node.ctx->reply_budget->readers_cut(), std::uint64_t{kRounds - 1});
  for (int k = 0; k + 1 < kRounds; ++k) {
    const std::string got = stalled[k]->client.read_all();  // ends: cut short
    EXPECT_LT(got.size(), stalled[k]->length) << k;
  }
  for (int i = 0; i < 300 && node.ctx->reply_budget->in_use() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node.ctx->reply_budget->in_use(), 0u);  // the newest holds no room
}

// `account`'s history of about `bytes` bytes of text (more than the sockets
// buffer when it is a few MB), and the bytes of its transaction list.
std::string add_history(ApiNode& node, const std::string& account, std::size_t bytes) {
  return node.state->ledger->with([&](ledger::Ledger& l) {
    auto& txs = l.state_for_tests().transactions;
    for (std::size_t i = 0; i * 300 < bytes; ++i) {
      ledger::TransactionRecord tx;
      tx.tx_id = "tx-" + std::to_string(i) + "-" + std::string(200, 'h');
      tx.from_account = i % 2 ? account : "other";
      tx.to_account = i % 2 ? "other" : account;
      tx.amount = 1.5;
      tx.tag = "P2P_USER_CREDIT_TRANSFER";
      txs.push_back(tx);
    }
    return value_form(json::Object{{"transactions", json::to_value(l.transactions_for_account(account))}});
  });
}

std::string transactions_of(std::string_view account) {
  return "GET /api/ledger/transactions?account=" + std::string(account) + " HTTP/1.1\r\nHost: node\r\n\r\n";
}

// The whole reply to `request`, each read waiting up to 30 s.
std::string patient_exchange(std::uint16_t port, std::string_view request) {
  tolvex::testing::RawClient c(port, 30000ms);
  c.send(request);
  c.shutdown_write();
  return c.read_all();
}

// One account's transactions are built for their request in room of the
// reply budget asked for before they are built, sized from the last such text
// (another account's, as like as not). Every caller gets a status line, and
// here the whole text: one larger than the whole budget, as the budget holds
// nothing else; one that does not fit beside readers still being sent texts
// before it, once the slowest of them has given way (seeing its connection
// reset, never a clean end).
TEST(TableReplies, OneAccountsTransactionsAreAnsweredWhateverTheLastTextWas) {
  const std::string nothing = value_form(json::Object{{"transactions", json::Value::array()}});
  auto served = [] {
    auto node = std::make_unique<ServedNode>(true, 8);
    node->ctx->limits.read_timeout = 60s;     // a stalled reader keeps its reply that long
    node->ctx->limits.reply_room_wait = 30s;  // and gives way within that on a busy machine
    return node;
  };
  auto ask = [&](ServedNode& node, std::string_view account, const std::string& expected) {
    const std::string got = patient_exchange(node.listener.port(), transactions_of(account));
    EXPECT_EQ(got.substr(0, 40), expected.substr(0, 40)) << account;
    EXPECT_TRUE(got == expected) << account << ": " << got.size() << " bytes, not " << expected.size();
  };
  {
    SCOPED_TRACE("larger than the whole budget");
    auto node = served();
    const std::string heavy = add_history(*node, "heavy", 10'000'000);
    node->ctx->reply_budget = std::make_shared<server::ReplyBudget>(heavy.size() / 4, 6s);
    ask(*node, "nobody", nothing);
    ask(*node, "heavy", heavy);
  }
  {
    SCOPED_TRACE("room held by stalled readers");
    auto node = served();
    const std::string heavy = add_history(*node, "heavy", 10'000'000);
    const std::string half = add_history(*node, "half", 6'000'000);
    // Room for both stalled readers and the estimate of each request after
    // them (the last text and a margin), not for a second heavy text too.
    const std::uint64_t estimate_after_half = half.size() + half.size() / 16 + 4096;
    node->ctx->reply_budget = std::make_shared<server::ReplyBudget>(
        heavy.size() + half.size() + (estimate_after_half + heavy.size()) / 2, 6s);
    std::vector<std::unique_ptr<StalledReader>> stalled;
    for (std::string_view account : {"heavy", "half"}) {
      ask(*node, "nobody", nothing);
      stalled.push_back(std::make_unique<StalledReader>(node->listener.port(), transactions_of(account)));
      ASSERT_GT(stalled.back()->length, std::uint64_t{5} << 20);  // its reply is being written
    }
    ask(*node, "nobody", nothing);
    EXPECT_EQ(node->ctx->reply_budget->readers_cut(), 0u);
    ask(*node, "heavy", heavy);
    EXPECT_EQ(node->ctx->reply_budget->readers_cut(), 1u);
    for (auto& reader : stalled) {
      const std::uint64_t got = 512 + reader->client.read_all().size();
      if (got < reader->length) {
        EXPECT_FALSE(reader->client.ended_cleanly());
      }
    }
  }
}

// A reader the budget cuts sees its connection reset, never a clean end
// after a short body, even while the loop that writes its reply is busy.
TEST(TableReplies, AReaderCutMidReplySeesItsConnectionReset) {
  ServedNode node(true, 8);
  node.ctx->limits.read_timeout = 60s;
  const std::string expected = add_history(node, "heavy", 10'000'000);
  node.ctx->reply_budget = std::make_shared<server::ReplyBudget>(expected.size() * 3 / 2, 6s);
  StalledReader stalled(node.listener.port(), transactions_of("heavy"));
  ASSERT_GT(stalled.length, std::uint64_t{8} << 20);  // its reply is being written
  const std::size_t taken = 512 + stalled.client.read_exactly(std::size_t{1} << 20).size();
  // Every thread of the server's loop is held while the reader is cut. A
  // reader is cut once it has taken a byte, as its loop counts what it has
  // written: so each try lets the loop run a moment first (to count its
  // writes done), then holds it and asks for the whole budget, which cuts
  // the reader, the slowest (and only) one.
  constexpr int kThreads = 2;  // IoRunner's
  std::optional<std::promise<void>> release;
  for (int attempt = 0; attempt < 100 && node.ctx->reply_budget->readers_cut() == 0; ++attempt) {
    if (release) release->set_value();
    std::this_thread::sleep_for(100ms);
    release.emplace();
    std::shared_future<void> released = release->get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kThreads; ++i)
      boost::asio::post(node.io.io(), [held, released] {
        ++*held;
        released.wait();
      });
    for (int i = 0; i < 3000 && *held < kThreads; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(*held, kThreads);
    boost::asio::io_context asker;
    boost::asio::co_spawn(
        asker,
        [&]() -> boost::asio::awaitable<void> {
          co_await node.ctx->reply_budget->reserve(expected.size(), server::ReplyBudget::Clock::now());
        },
        boost::asio::detached);
    asker.run();
  }
  EXPECT_EQ(node.ctx->reply_budget->readers_cut(), 1u);
  const std::string got = stalled.client.read_all();
  if (release) release->set_value();
  EXPECT_LT(taken + got.size(), expected.size());
  EXPECT_FALSE(stalled.client.ended_cleanly());
}

// A reader still being sent the seed's bootstrap holds that version of the
// peer table; a peer that registers again meanwhile (a heartbeat with other
// figures) is shown as it is now to the readers that come after.
TEST(TableReplies, ABootstrapBeingSentDoesNotHideAPeersNewerRecord) {
  ServedNode node(true, 8);
  node.ctx->limits.read_timeout = 60s;  // the stalled reader keeps its reply that long
  common::PeerNodeRecord peer;
  peer.role = "Compute";
  peer.vram_total_gb = 4.0f;
  peer.last_seen_at = common::utc_now();
  node.state->peers->with([&](node::PeerRegistry& p) {
    for (int i = 0; i < 4000; ++i) {  // about 10 MB of text: more than the sockets buffer
      peer.node_id = "peer-" + std::to_string(i);
      peer.public_key = std::string(128, '\x01');  // written as six characters each
      peer.endpoint = "198.51.100.4:" + std::string(280, '\x01');
      ASSERT_TRUE(node::register_peer(p, peer));
    }
  });
  constexpr std::string_view kBootstrap = "GET /api/network/bootstrap HTTP/1.1\r\nHost: node\r\n\r\n";
  tolvex::testing::RawClient stalled(node.listener.port(), 30000ms);
  ASSERT_TRUE(stalled.send(kBootstrap));
  ASSERT_GT(content_length(stalled), std::uint64_t{8} << 20);  // its reply is being written

  peer.node_id = "peer-7";
  peer.endpoint = "198.51.100.9:4041";
  peer.vram_total_gb = 12.0f;
  peer.last_seen_at = common::utc_now();
  node.state->peers->with([&](node::PeerRegistry& p) { ASSERT_TRUE(node::register_peer(p, peer)); });
  const auto reply = tolvex::testing::Reply::parse(node.exchange(kBootstrap));
  ASSERT_EQ(reply.status, 200);
  const json::Value* shown = nullptr;
  for (const auto& p : reply.body.find("active_peers")->as_array())
    if (*p.get_string("node_id") == "peer-7") shown = &p;
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, json::to_value(peer));
  const float total = node.state->peers->with([](node::PeerRegistry& p) { return node::recent_peer_totals(p).second; });
  EXPECT_EQ(reply.body.find("total_network_vram_gb")->as_double(), total);
}

// A table's newest text is served however much larger than the whole reply
// budget it is: the seed's sync and user list, and the seed's bootstrap
// answer passed on by an ordinary node.
TEST(TableReplies, ATextLargerThanTheWholeBudgetIsServed) {
  ApiNode seed_node(true);
  fill_ledger(seed_node);
  seed_node.ctx->reply_budget = std::make_shared<server::ReplyBudget>(100, 6s);
  const auto lists = seed_node.state->ledger->with([](ledger::Ledger& l) { return expected_lists(l); });
  for (const auto& [target, expected] : lists) {
    SCOPED_TRACE(target);
    EXPECT_EQ(seed_node.call("GET", target).raw, expected);
  }
  EXPECT_EQ(seed_node.call("GET", "/api/ledger/sync").status, 200);

  json::Value answer = json::Value::object();
  answer["network_name"] = std::string(4000, 'n');
  answer["active_peers"] = json::Value::array();
  const std::string body = answer.dump();
  tolvex::testing::IoRunner fake_io;
  tolvex::testing::FakeHttpPeer seed(fake_io.io(), [&](std::size_t, const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  ApiNode node(false, {seed.port()});
  node.ctx->reply_budget = std::make_shared<server::ReplyBudget>(2000, 6s);
  const auto r = node.call("GET", "/api/network/bootstrap");
  EXPECT_EQ(r.status, 200);
  answer["success"] = true;
  EXPECT_EQ(r.raw, server::reply_bytes(server::json_response(200, answer)));
  EXPECT_EQ(seed.requests().size(), 1u);
  EXPECT_EQ(node.ctx->reply_budget->in_use(), 0u);
}

// A shared text that cannot be made for want of memory fails every caller
// waiting on it with the busy 503, the caller whose build it was too; none is
// handed a text that was not made, and once memory frees the node serves them.
TEST(TableReplies, EveryCallerOfATextWithNoMemoryGetsTheBusy503ThenTheTextOnceMemoryFrees) {
  ServedNode node(true, 512);
  fill_large_ledger(node);  // texts of megabytes: the heap below refuses them
  const std::vector<std::string> requests{std::string(kSyncRequest),
                                          "GET /api/auth/users HTTP/1.1\r\nHost: node\r\n\r\n"};
  // A whole text of megabytes may take a while on a slow machine.
  auto exchange = [&](std::string_view request) {
    tolvex::testing::RawClient c(node.listener.port(), 60000ms);
    c.send(request);
    c.shutdown_write();
    return c.read_all();
  };
  constexpr int kCallersEach = 8;
  std::vector<std::string> replies(requests.size() * kCallersEach);
  {
    tolvex::testing::RefuseLargeBlocks refuse(std::size_t{1} << 20);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < replies.size(); ++i)
      callers.emplace_back([&, i] { replies[i] = exchange(requests[i % requests.size()]); });
    for (auto& t : callers) t.join();
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(requests[i % requests.size()]);
    const auto reply = tolvex::testing::Reply::parse(replies[i]);
    EXPECT_EQ(reply.status, 503) << reply.raw;
    EXPECT_EQ(reply.error(), "Server busy with other replies; retry later");
  }
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    EXPECT_EQ(tolvex::testing::Reply::parse(exchange(request)).status, 200);
  }
}

// An ordinary node asks the seed for its table once for all the callers that
// came while it was asking, and passes the same answer to each of them.
TEST(TableReplies, AnOrdinaryNodeFetchesTheSeedsTableOnceForTheCallersWaiting) {
  json::Value answer = json::Value::object();
  answer["network_name"] = "tolvex-mainnet-v0.1";
  answer["active_peers"] = json::Value::array();
  answer["timestamp"] = "2026-01-02T03:04:05Z";
  const std::string body = answer.dump();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tolvex::testing::IoRunner fake_io;
  tolvex::testing::FakeHttpPeer seed(fake_io.io(), [&](std::size_t index, const std::string&) {
    if (index == 0) released.wait();  // the first fetch lasts until every caller has come
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  ServedNode node(false, 512, {seed.port()});
  constexpr int kCallers = 8;
  std::vector<std::string> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { replies[i] = node.exchange("GET /api/network/bootstrap HTTP/1.1\r\n\r\n"); });
  for (int i = 0; i < 3000 && node.ctx->table_texts->seed_bootstrap.callers() < kCallers; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node.ctx->table_texts->seed_bootstrap.callers(), std::uint64_t{kCallers});
  release.set_value();
  for (auto& t : callers) t.join();

  EXPECT_EQ(seed.requests().size(), 2u);  // the first caller's, and one for the seven that came during it
  json::Value expected = answer;
  expected["success"] = true;
  const std::string expected_bytes = server::reply_bytes(server::json_response(200, expected));
  int passed_on = 0;
  for (const auto& r : replies) passed_on += r == expected_bytes;
  EXPECT_GE(passed_on, kCallers - 1);               // the first fetch may end at the road's time-out on a slow machine
  EXPECT_EQ(node.ctx->reply_budget->in_use(), 0u);  // the answers' room went with the replies
}

// Readers keep coming while transfers are made: every reply, shared or not,
// holds one version of the ledger (balances agree with its transactions), no
// reply is older than a transfer made before its request was sent (a kept
// text must not outlive its version), no reader is given an older version
// than it had before, and a reply after the last transfer shows them all.
TEST(TableReplies, SyncReadersThatKeepComingEachGetOneVersionNeverAnOlderOne) {
  ServedNode node(true, 512);
  node.fund("alice", 1000.0);
  node.fund("bob", 0.0);
  constexpr int kTransfers = 200;
  constexpr int kReaders = 6;
  auto transfers_in = [](const std::string& raw) {
    const auto reply = tolvex::testing::Reply::parse(raw);
    EXPECT_EQ(reply.status, 200);
    const json::Value* state = reply.body.find("ledger_state");
    if (!state) return -1;
    int n = 0;
    for (const auto& tx : state->find("transactions")->as_array())
      n += *tx.get_string("tag") == "P2P_USER_CREDIT_TRANSFER";
    const auto* accounts = state->find("accounts");
    EXPECT_EQ(*accounts->find("bob")->get_number("balance"), n * 1.0);
    EXPECT_NEAR(*accounts->find("alice")->get_number("balance"), 1000.0 - n * 1.005, 1e-6) << n;
    return n;
  };
  std::atomic<bool> moved{false};
  std::atomic<int> refused{0};
  std::atomic<int> applied{0};  // transfers in the ledger
  std::vector<int> replies(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      int seen = 0;
      while (!moved) {
        const int before = applied.load();
        const int n = transfers_in(node.exchange(kSyncRequest));
        EXPECT_GE(n, before);  // never older than a transfer made before the request
        EXPECT_GE(n, seen);
        seen = std::max(seen, n);
        ++replies[i];
      }
    });
  }
  for (int k = 0; k < kTransfers; ++k) {
    node.state->ledger->change([&](ledger::Ledger& l) { refused += !l.transfer("alice", "bob", 1.0); },
                               [](ledger::Ledger::Result) {});
    ++applied;
    std::this_thread::sleep_for(1ms);
  }
  moved = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(refused, 0);
  for (int n : replies) EXPECT_GT(n, 0);
  EXPECT_EQ(transfers_in(node.exchange(kSyncRequest)), kTransfers);
  // The texts' room comes back once the server has seen the last reply out.
  for (int i = 0; i < 200 && node.ctx->reply_budget->in_use() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node.ctx->reply_budget->in_use(), 0u);
}

}  // namespace
}  // namespace tolvex::api
