/*
 * Builds node states on temporary data directories and checks several things. A fresh start
 * creates the directory, identity and ledger but no settings files. Later starts reuse the stored
 * identity and remove leftover job scratch directories. Broken inputs give fixed error messages,
 * and present settings files are loaded. An unreadable job history is renamed aside rather than
 * deleted. The seed-connection flag and its timestamp are also checked on a hand-made state using
 * a test clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/json.hpp"
#include "mail/smtp_config.hpp"
#include "node/node_state_new.hpp"
#include "node/settings_files.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater_state.hpp"

namespace tolvex::node {
namespace {

using testing::put;
using testing::TempDir;

// Every build here uses the same options: a loopback seed host, a host probe over an empty
// temporary tree, and a dashboard directory that the updater's web root must echo.
struct Builder {
  boost::asio::io_context runtime;
  TempDir host;  // empty fixture tree: every host reading takes its fallback
  NodeStateOptions options() {
    NodeStateOptions o;
    o.network = network_config_from(common::environment_from({}));
    o.network.seed_host = "127.0.0.1";
    o.host_probe = HostProbe{host.path, 4};
    o.dashboard_dir = "/srv/dashboard";
    return o;
  }
  // A seed of false is the default; only SettingsFilesAreLoaded builds a seed node.
  std::expected<std::shared_ptr<NodeState>, StartFailure> build(const std::filesystem::path& dir, bool seed = false) {
    return node_state_new(dir, seed, options(), runtime.get_executor());
  }
};

TEST(NodeState, FreshDirectoryThenRestartKeepsIdentity) {
  Builder b;
  TempDir base;
  auto dir = base.path / "nested" / "data";
  auto first = b.build(dir);
  ASSERT_TRUE(first) << first.error().message;
  // The nested parents are created too, and the data directory gets owner-only permissions.
  EXPECT_EQ(testing::mode_of(dir), 0700u);
  const NodeState& s = **first;
  EXPECT_EQ(s.scheduler->node_id, s.node_id);
  EXPECT_EQ(s.scheduler->run_state(), 0);
  EXPECT_FLOAT_EQ(s.scheduler->reputation_score->read(), 100.0f);
  // With no cpu_threads.json and no host readings, the allocation falls back to 3 threads.
  EXPECT_EQ(s.allocated_threads(), 3u);
  // The built-in seed peer's endpoint is the configured seed host joined to the seed node port.
  EXPECT_EQ(s.peers->lock()->peers.at("seed-primary-genesis").endpoint, "127.0.0.1:" + std::to_string(seed::kNodePort));
  EXPECT_EQ(s.updater->web_root, "/srv/dashboard");
  EXPECT_EQ(s.updater->seed_host, "127.0.0.1");
  EXPECT_FALSE(s.is_seed_connected());
  // Zero means no seed sync has been recorded yet.
  EXPECT_EQ(s.last_seed_sync->load(), 0);
  EXPECT_EQ(s.smtp_config->copy().port, 587);
  EXPECT_EQ(s.mobile_policy->copy(), default_mobile_policy());
  EXPECT_TRUE(std::filesystem::exists(dir / "tolvex_ledger.db"));
  // Settings files are not created at start.
  for (const char* name : {"cpu_threads.json", "mobile_policy.json", "operator_account.txt", "job_history.json"})
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;

  // node_identity.json written by the first start is read back, so the id and the public signing
  // key stay the same.
  auto second = b.build(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->node_id, s.node_id);
  EXPECT_EQ((*second)->signing_key.public_key, s.signing_key.public_key);

  // Without the identity file, a new identity is made, so the id differs.
  std::filesystem::remove(dir / "node_identity.json");
  auto third = b.build(dir);
  ASSERT_TRUE(third);
  EXPECT_NE((*third)->node_id, s.node_id);
}

// A job's scratch directory left by a node that died mid-job is gone after
// the next start; other entries of the data directory stay.
TEST(NodeState, StartRemovesScratchDirectoriesOfJobsThatNeverEnded) {
  Builder b;
  TempDir base;
  const auto dir = base.path / "data";
  // Only this job-scratch name is expected to go; scratch_notes, which merely shares the prefix,
  // must survive.
  const auto left = dir / "scratch_job-0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(left / "sub");
  put(left / "sub", "partial.bin", "x");
  std::filesystem::create_directories(dir / "scratch_notes");
  auto s = b.build(dir);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(dir / "scratch_notes"));
}

TEST(NodeState, FatalStarts) {
  Builder b;
  TempDir base;
  put(base.path, "file", "x");
  // The path is an existing regular file, so the directory creation fails with the system's "File
  // exists" text.
  auto on_file = b.build(base.path / "file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().message, "Failed to create data directory: File exists");

  auto below_file = b.build(base.path / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().message.starts_with("Failed to create data directory: ")) << below_file.error().message;

  put(base.path, "broken/tolvex_ledger.db", "{");
  auto broken = b.build(base.path / "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to open ledger: ")) << broken.error().message;

  // A ledger file holding only whitespace starts like an empty one, unlike the "{" above, which
  // fails to open.
  put(base.path, "blank/tolvex_ledger.db", "  \n\n ");
  EXPECT_TRUE(b.build(base.path / "blank"));

  // The identity path is a directory, so reading it fails with "Is a directory".
  std::filesystem::create_directories(base.path / "unreadable_identity/node_identity.json");
  auto identity = b.build(base.path / "unreadable_identity");
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "Failed to read node identity: Is a directory");
}

TEST(NodeState, SettingsFilesAreLoaded) {
  Builder b;
  TempDir dir;
  put(dir.path, "cpu_threads.json", "{\"allocated_threads\": 2}");
  put(dir.path, "operator_account.txt", " user:op \n");
  put(dir.path, "smtp_config.json",
      "{\"enabled\":false,\"host\":\"mail.local\",\"port\":2525,\"user\":\"u\",\"password\":\"p\",\"sender_name\":\"n\"}");
  put(dir.path, "job_history.json",
      "[{\"id\":\"a\",\"type\":\"t\",\"duration\":\"1s\",\"reward\":1.0,\"status\":\"COMPLETED\",\"time\":\"x\"},"
      "{\"id\":\"b\",\"type\":\"t\",\"duration\":\"1s\",\"reward\":1.0,\"status\":\"FAILED\",\"time\":\"x\"},"
      "{\"id\":\"c\",\"type\":\"t\",\"duration\":\"1s\",\"reward\":1.0,\"status\":\"completed\",\"time\":\"x\"}]");
  auto s = b.build(dir.path, true);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->allocated_threads(), 2u);
  EXPECT_EQ((*s)->operator_account->copy(), "user:op");
  EXPECT_EQ((*s)->smtp_config->copy().host, "mail.local");
  EXPECT_EQ((*s)->job_history->lock()->size(), 3u);
  EXPECT_EQ((*s)->completed_jobs.load(), 1u);
  EXPECT_EQ((*s)->failed_jobs.load(), 2u);
  // A seed node reports itself connected without any seed sync.
  EXPECT_TRUE((*s)->is_seed_connected());
}

TEST(JobHistory, UnreadableFileIsSetAside) {
  // These cover a JSON object instead of an array, an entry with a numeric id, and a lone 0xff
  // byte. Each must load as an empty history with zero counts, and the original file must be
  // renamed to exactly one job_history.json.invalid-* file with its bytes unchanged.
  for (const char* content : {"{\"not\":\"an array\"}", "[{\"id\":1}]", "\xff"}) {
    TempDir dir;
    put(dir.path, "job_history.json", content);
    auto h = load_job_history(dir.path / "job_history.json");
    EXPECT_TRUE(h.records.empty());
    EXPECT_EQ(h.completed + h.failed, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "job_history.json")) << content;
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      if (e.path().filename().string().starts_with("job_history.json.invalid-")) {
        ++aside;
        EXPECT_EQ(testing::slurp(e.path()), content);
      }
    EXPECT_EQ(aside, 1u) << content;
  }
}

TEST(NodeState, SeedConnectionFlag) {
  // A default state has no flag storage, so both shared atomics are set by hand before use.
  NodeState s;
  s.seed_connected = std::make_shared<std::atomic<bool>>(false);
  s.last_seed_sync = std::make_shared<std::atomic<std::int64_t>>(0);
  common::set_clock_for_tests([] { return common::from_unix_seconds(1'700'000'000); });
  s.set_seed_connected(true);
  EXPECT_TRUE(s.is_seed_connected());
  // Connecting stamps last_seed_sync with the clock's Unix seconds.
  EXPECT_EQ(s.last_seed_sync->load(), 1'700'000'000);
  common::set_clock_for_tests([] { return common::from_unix_seconds(1'800'000'000); });
  s.set_seed_connected(false);
  EXPECT_FALSE(s.is_seed_connected());
  // Disconnecting keeps the last sync time rather than stamping the new clock value.
  EXPECT_EQ(s.last_seed_sync->load(), 1'700'000'000);
  s.is_seed = true;
  // is_seed overrides the stored flag.
  EXPECT_TRUE(s.is_seed_connected());
  // Clearing the test clock with an empty function lets later tests see real time.
  common::set_clock_for_tests({});
}

}  // namespace
}  // namespace tolvex::node
