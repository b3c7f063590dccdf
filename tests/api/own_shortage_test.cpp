// A change that fails for the node's own shortage (no descriptor free) is
// answered 503 with its cause and "retry later": not 400, which tells a caller
// its request was at fault, and not made here as though the seed could not be
// reached. Nothing of it stands, and the same request goes through once
// descriptors are free again. But once the seed may have the change, a caller
// is never told to send it again.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "seed/seed_client.hpp"
#include "support/api_node.hpp"
#include "support/crash_file_system.hpp"
#include "support/descriptors_taken.hpp"
#include "support/net_support.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::DescriptorsTaken;

std::size_t feedback_entries(tolvex::testing::ApiNode& node) {
  const auto listed = node.call("GET", "/api/feedback");
  const json::Value* entries = listed.body.find("entries");
  return entries && entries->is_array() ? entries->as_array().size() : 0;
}

TEST(OwnShortage, AChangeWithoutADescriptorIsAnsweredRetryAndNothingOfItStands) {
  struct Case {
    const char* name;
    bool seed;
    std::string cause;  // how the error starts
  } cases[] = {
      // The seed makes the change itself: its journal, audit record or save
      // finds no descriptor.
      {"seed", true, "File I/O error: "},
      // An ordinary node whose seed port is closed makes a change itself only
      // once it has asked the seed; here it could not even ask.
      {"ordinary node", false, std::string(seed::kRelayShortMessage)},
  };
  const std::string body = R"({"user_id":"ann","category":"General","message":"the map is slow"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvex::testing::ApiNode node(c.seed);
    // The same change goes through first: whatever the node makes on its
    // first use is made before descriptors run out.
    ASSERT_EQ(node.post("/api/feedback", body).status, 200);
    const std::size_t records = node.audit_records().size();
    tolvex::testing::Reply refused;
    {
      DescriptorsTaken taken(0);
      refused = node.post("/api/feedback", body);
    }
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_TRUE(refused.error().starts_with(c.cause)) << refused.error();
    EXPECT_TRUE(refused.error().ends_with("; retry later")) << refused.error();
    if (c.seed) {
      EXPECT_NE(refused.error().find("Too many open files"), std::string::npos) << refused.error();
    }
    EXPECT_NE(refused.raw.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused.raw;
    EXPECT_EQ(feedback_entries(node), 1u);
    EXPECT_EQ(node.audit_records().size(), records);

    const auto retried = node.post("/api/feedback", body);
    EXPECT_EQ(retried.status, 200) << retried.raw;
    EXPECT_EQ(feedback_entries(node), 2u);
  }
}

// An ordinary node relays the change to its seed, which takes it whole but
// answers after the relay's limit; the node then makes the change itself,
// and its ledger and audit log find no descriptor to write with. A caller
// that sends the change again after every 503, as told, must not make it
// twice at the seed: the answer is 504, saying it may stand there, without
// Retry-After. Where no seed port could be reached, nothing went out, and the
// 503 stands: the change goes through once the node has descriptors again.
TEST(OwnShortage, AChangeTheSeedMayHaveIsNotAskedAgainWhenItCannotBeMadeHere) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool seed_listens;
    int status;
    std::string error;  // how the error starts
    bool retry_after;
  } cases[] = {
      {"the seed took it and answered late", true, 504,
       "The seed did not answer in time and this node could not make the change (File I/O error: ", false},
      {"no seed port could be reached", false, 503, "File I/O error: ", true},
  };
  const std::string body = R"({"user_id":"ann","category":"General","message":"the map is slow"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> at_seed{0};
    tolvex::testing::IoRunner seed_io;
    tolvex::testing::FakeHttpPeer seed(seed_io.io(), [&](std::size_t, const std::string& request) {
      if (request.starts_with("POST /api/feedback ")) ++at_seed;
      std::this_thread::sleep_for(400ms);  // past the relay's 200 ms
      return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"success\":true}");
    });
    tolvex::testing::ApiNode node(false, {c.seed_listens ? seed.port() : tolvex::testing::closed_port()});
    node.ctx->seed.client.limits = seed::SeedLimits::with_timeouts(500ms, 200ms);
    auto files = std::make_shared<tolvex::testing::CrashFileSystem>();
    node.reopen_stores(files);
    const std::size_t records = node.audit_records().size();

    files->fail_writes_with(EMFILE);
    tolvex::testing::Reply answer;
    int sent = 0;
    do {
      answer = node.post("/api/feedback", body);
      ++sent;
    } while (answer.status == 503 && sent < 3);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    EXPECT_NE(answer.error().find("Too many open files"), std::string::npos) << answer.error();
    EXPECT_EQ(answer.raw.find("\r\nRetry-After:") != std::string::npos, c.retry_after) << answer.raw;
    EXPECT_EQ(feedback_entries(node), 0u);
    EXPECT_EQ(node.audit_records().size(), records);
    if (c.seed_listens) {
      // Every request sent has reached the seed (one at a time, each held 400 ms).
      std::this_thread::sleep_for(500ms * sent);
      EXPECT_EQ(at_seed, 1);
    }

    files->fail_writes_with(0);
    if (!c.seed_listens) {
      EXPECT_EQ(node.post("/api/feedback", body).status, 200);
      EXPECT_EQ(feedback_entries(node), 1u);
    }
  }
}

}  // namespace
}  // namespace tolvex::api
