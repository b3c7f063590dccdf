/*
 * Tests how load_evolution_state reads, repairs and saves the evolution metrics and knowledge
 * shard files in a data directory, and how store_shard and record_lora_steps change and persist
 * them. Each test works in its own TempDir and seeds files with put and the file-text helpers. It
 * then loads an engine and compares its snapshots with the files read back through slurp and
 * entries. ClockGuard pins the common clock, so a time stamped at load can be compared exactly; it
 * must be alive across the load it covers.
 */
#include <gtest/gtest.h>

#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "evolution/evolution_engine.hpp"
#include "evolution/evolution_status.hpp"
#include "evolution_fixture.hpp"

namespace tolvex::evolution {
namespace {

using namespace test;

// The id, source, topic and time all carry i, so shards made from different i never compare equal,
// and the time moves one second per i.
KnowledgeShard shard(int i) {
  return {"shard-" + std::to_string(i), "arXiv:" + std::to_string(i), "Topic " + std::to_string(i), "Content",
          true, common::from_unix_seconds(1700000000 + i)};
}

// The model version and topic differ from the load defaults, so a test can tell a kept stored
// value from a default.
std::string metrics_json(std::uint64_t epoch, std::uint64_t shards, std::uint64_t steps) {
  EvolutionMetrics m{epoch, shards, steps, "Tolvex-Evolution-v0.1.7", common::from_unix_seconds(1700000000),
                     "Stored topic"};
  return metrics_file_text(m);
}

// While alive, every clock read returns the fixed time; set swaps that time. The destructor
// installs an empty function, which brings back the normal clock for the next test.
class ClockGuard {
 public:
  explicit ClockGuard(common::UtcTime t) { set(t); }
  void set(common::UtcTime t) {
    common::set_clock_for_tests([t] { return t; });
  }
  ~ClockGuard() { common::set_clock_for_tests({}); }
};

TEST(EvolutionState, FirstStartHasDefaultsStampedOnceAndWritesNothing) {
  TempDir dir;
  ClockGuard clock(common::from_unix_seconds(1800000000));
  auto engine = load_evolution_state(dir.path);
  // Moving the clock 100 s after the load shows that the default time was fixed at load
  // (1800000000), not at each snapshot.
  clock.set(common::from_unix_seconds(1800000100));
  const EvolutionMetrics m = engine->metrics_snapshot();
  EXPECT_EQ(m.current_epoch, 1u);
  EXPECT_EQ(m.total_shards_ingested, 0u);
  EXPECT_EQ(m.total_lora_steps_computed, 0u);
  EXPECT_EQ(m.model_version, "Tolvex-Evolution-v0.1.2");
  EXPECT_EQ(m.active_training_topic, "Awaiting live curiosity ingestion");
  // The default is made at start: later snapshots do not move the time.
  EXPECT_EQ(m.last_evolution_at, common::from_unix_seconds(1800000000));
  EXPECT_EQ(engine->metrics_snapshot().last_evolution_at, m.last_evolution_at);
  EXPECT_TRUE(engine->shards_snapshot().empty());
  // A first start with no files must not create either file.
  EXPECT_TRUE(entries(dir.path).empty());
}

TEST(EvolutionState, ResetRuleOnlyForTheExactSeededCounters) {
  struct Case {
    std::uint64_t shards, steps;
    bool with_shard;
    bool reset;
  };
  // Only 142/856 with no shard file resets. Each other case changes one condition: one more step,
  // one fewer shard, or a stored shard.
  const Case cases[] = {{142, 856, false, true}, {142, 857, false, false}, {141, 856, false, false},
                        {142, 856, true, false}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string stored = metrics_json(3, c.shards, c.steps);
    put(dir.path / kMetricsFile, stored);
    if (c.with_shard) put(dir.path / kShardsFile, shards_file_text({shard(1)}));
    auto engine = load_evolution_state(dir.path);
    const EvolutionMetrics m = engine->metrics_snapshot();
    SCOPED_TRACE(std::to_string(c.shards) + "/" + std::to_string(c.steps));
    if (c.reset) {
      EXPECT_EQ(m.total_shards_ingested, 0u);
      EXPECT_EQ(m.current_epoch, 1u);
      // A reset rewrites the metrics file with the reset values, while a kept file stays byte for
      // byte the same.
      EXPECT_EQ(slurp(dir.path / kMetricsFile), metrics_file_text(m));
    } else {
      EXPECT_EQ(m.total_shards_ingested, c.shards);
      EXPECT_EQ(m.total_lora_steps_computed, c.steps);
      EXPECT_EQ(slurp(dir.path / kMetricsFile), stored);
    }
  }
}

TEST(EvolutionState, DamagedFilesAreMovedAsideAndDefaultsTaken) {
  // A record with one field fewer than shard() fills, an unclosed array, non-JSON bytes, and an
  // empty file: each must fail to load.
  const std::string bad_shards[] = {
      "[{\"id\":\"shard-1\",\"source\":\"s\",\"topic\":\"t\",\"content\":\"c\",\"constitutional_passed\":true}]",
      "[1, 2", "\x01\x02 not json", ""};
  for (const std::string& text : bad_shards) {
    TempDir dir;
    put(dir.path / kShardsFile, text);
    put(dir.path / kMetricsFile, "{\"current_epoch\": 4}");
    auto engine = load_evolution_state(dir.path);
    EXPECT_TRUE(engine->shards_snapshot().empty());
    // Epoch 1 instead of the stored 4 shows that the metrics also fell back to defaults.
    EXPECT_EQ(engine->metrics_snapshot().current_epoch, 1u);
    // Both damaged files are kept aside, nothing is left under the live names.
    auto names = entries(dir.path);
    ASSERT_EQ(names.size(), 2u) << text;
    // Only the prefix is checked, because the text after invalid- varies from run to run.
    EXPECT_TRUE(names[0].starts_with("evolution_metrics.json.invalid-"));
    EXPECT_TRUE(names[1].starts_with("knowledge_shards.json.invalid-"));
    EXPECT_EQ(slurp(dir.path / names[1]), text);
  }
}

TEST(EvolutionState, StoredShardsLoadUncappedAndTheNextStoreCutsToOneHundred) {
  TempDir dir;
  std::vector<KnowledgeShard> stored;
  // The stored order runs from newest to oldest, 150 down to 1, matching the order that
  // store_shard keeps.
  for (int i = 150; i > 0; --i) stored.push_back(shard(i));
  put(dir.path / kShardsFile, shards_file_text(stored));
  auto engine = load_evolution_state(dir.path);
  EXPECT_EQ(engine->shards_snapshot().size(), 150u);

  // The new shard goes in front and the list is cut to 100: shard 151 plus shards 150 down to 52
  // (99 of them).
  engine->store_shard(shard(151));
  auto list = engine->shards_snapshot();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().id, "shard-151");
  EXPECT_EQ(list.back().id, "shard-52");
  EXPECT_EQ(json::from_text<std::vector<KnowledgeShard>>(slurp(dir.path / kShardsFile)).value(), list);
  const EvolutionMetrics m = engine->metrics_snapshot();
  // The count is 1, not 151, because loaded shards do not add to total_shards_ingested; only
  // stores do.
  EXPECT_EQ(m.total_shards_ingested, 1u);
  EXPECT_EQ(m.active_training_topic, "Topic 151");
  EXPECT_EQ(json::from_text<EvolutionMetrics>(slurp(dir.path / kMetricsFile)).value(), m);
}

TEST(EvolutionState, StepsAdvanceTheEpochEveryTwoHundredFiftySteps) {
  TempDir dir;
  auto engine = load_evolution_state(dir.path);
  for (int call = 1; call <= 32; ++call) {
    engine->record_lora_steps(16);
    const EvolutionMetrics m = engine->metrics_snapshot();
    // With 16 steps a call, the epoch is 1 + total/250: call 15 has 240 steps, so epoch 1; call 16
    // has 256, so epoch 2; call 32 has 512, so epoch 3.
    const std::uint64_t want = call < 16 ? 1 : call < 32 ? 2 : 3;
    ASSERT_EQ(m.current_epoch, want) << "call " << call;
    // The version stays at v0.1.2 during epoch 1 and follows the epoch after that.
    EXPECT_EQ(m.model_version, "Tolvex-Evolution-v0.1." + std::to_string(call < 16 ? 2 : want));
  }
  EXPECT_EQ(json::from_text<EvolutionMetrics>(slurp(dir.path / kMetricsFile)).value(), engine->metrics_snapshot());

  // An epoch read ahead of the counter stays until the counter catches up.
  TempDir ahead;
  put(ahead.path / kMetricsFile, metrics_json(5, 0, 0));
  auto e2 = load_evolution_state(ahead.path);
  // With 1249 steps, 1 + 1249/250 gives 5, which does not pass the stored 5; one more step makes
  // 1250 and gives 6.
  e2->record_lora_steps(1249);
  EXPECT_EQ(e2->metrics_snapshot().current_epoch, 5u);
  e2->record_lora_steps(1);
  EXPECT_EQ(e2->metrics_snapshot().current_epoch, 6u);
}

TEST(EvolutionState, FileFormKeepsDeclarationOrderWhileReplyValuesSortKeys) {
  TempDir dir;
  auto engine = load_evolution_state(dir.path);
  engine->store_shard(shard(1));
  const std::string text = slurp(dir.path / kMetricsFile);
  // The file form is indented by two spaces, keeps the fields in declaration order and has no
  // final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"current_epoch\": 1,\n  \"total_shards_ingested\": 1,\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(slurp(dir.path / kShardsFile).starts_with("[\n  {\n    \"id\": \"shard-1\",\n    \"source\""));
  const std::string value = metrics_snapshot_value(*engine).dump();
  // The reply values are compact and sort their keys, so active_training_topic comes first.
  EXPECT_TRUE(value.starts_with("{\"active_training_topic\":\"Topic 1\",\"current_epoch\":1,")) << value;
  EXPECT_TRUE(shards_snapshot_value(*engine).dump().starts_with("[{\"constitutional_passed\":true,\"content\":"));
}

TEST(EvolutionState, FailedSaveKeepsTheOldFileWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto engine = load_evolution_state(dir.path);
  engine->store_shard(shard(1));
  const std::string shards_before = slurp(dir.path / kShardsFile);
  KnowledgeShard big = shard(2);
  big.content.assign(64 * 1024, 'x');
  {
    // A 16 KB cap on file size makes the save of the 64 KB shard fail; the cap ends with this
    // scope.
    FileSizeLimit limit(16 * 1024);
    engine->store_shard(big);
  }
  EXPECT_EQ(slurp(dir.path / kShardsFile), shards_before);
  // Only the two live files are present, so the failed save left no temporary file behind.
  EXPECT_EQ(entries(dir.path), (std::vector<std::string>{kMetricsFile, kShardsFile}));
  // Memory keeps the shard; the next good save brings the file up to date.
  engine->store_shard(shard(3));
  // Three shards means the big shard kept in memory was written by the later save.
  EXPECT_EQ(json::from_text<std::vector<KnowledgeShard>>(slurp(dir.path / kShardsFile))->size(), 3u);
}

}  // namespace
}  // namespace tolvex::evolution
