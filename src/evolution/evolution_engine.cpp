/*
 * Implements the evolution engine: JSON field lists for the two state records, the default metrics
 * and sources, snapshot and update methods, and the start-up loader. Each update takes the shard
 * lock and the metrics lock in separate scopes. Each file is written from the state while its lock
 * is held, and write results are discarded. load_evolution_state reads both files, substitutes
 * defaults for any that do not read, applies the reset rule and builds the shared engine.
 */
#include "evolution/evolution_engine.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/deployment.hpp"
#include "common/file_io.hpp"
#include "common/json_codec.hpp"

namespace tolvex::evolution {

TOLVEX_JSON_RECORD_IMPL(KnowledgeShard, "KnowledgeShard", json::field("id", &KnowledgeShard::id),
                        json::field("source", &KnowledgeShard::source), json::field("topic", &KnowledgeShard::topic),
                        json::field("content", &KnowledgeShard::content),
                        json::field("constitutional_passed", &KnowledgeShard::constitutional_passed),
                        json::field("ingested_at", &KnowledgeShard::ingested_at))

TOLVEX_JSON_RECORD_IMPL(EvolutionMetrics, "EvolutionMetrics",
                        json::field("current_epoch", &EvolutionMetrics::current_epoch),
                        json::field("total_shards_ingested", &EvolutionMetrics::total_shards_ingested),
                        json::field("total_lora_steps_computed", &EvolutionMetrics::total_lora_steps_computed),
                        json::field("model_version", &EvolutionMetrics::model_version),
                        json::field("last_evolution_at", &EvolutionMetrics::last_evolution_at),
                        json::field("active_training_topic", &EvolutionMetrics::active_training_topic))

namespace {

constexpr std::uint64_t kStepsPerEpoch = 250;

enum class FileRead { Missing, Invalid };

// The file's record, or why there is none. A file that exists but does not
// read is moved aside first.
template <class T>
std::expected<T, FileRead> read_state_file(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  // Missing comes only from no_such_file_or_directory. Any other read error is Invalid but leaves
  // the file where it is, because only the parse failure below moves it aside.
  if (!text) return std::unexpected(text.error() == std::errc::no_such_file_or_directory ? FileRead::Missing
                                                                                          : FileRead::Invalid);
  auto value = json::from_text<T>(*text);
  if (value) return std::move(*value);
  (void)common::set_aside(path);
  return std::unexpected(FileRead::Invalid);
}

}  // namespace

EvolutionMetrics default_evolution_metrics() {
  EvolutionMetrics m;
  m.current_epoch = 1;
  m.total_shards_ingested = 0;
  m.total_lora_steps_computed = 0;
  m.model_version = "Tolvex-Evolution-v0.1.2";
  m.last_evolution_at = common::utc_now();
  m.active_training_topic = "Awaiting live curiosity ingestion";
  return m;
}

// Only the hosts are set here; the time-outs and max_body keep their member defaults of 10 s, 8 s
// and 64 MiB.
CuriositySources CuriositySources::defaults() {
  CuriositySources s;
  s.preprint_host = deployment::kPreprintHost;
  s.encyclopedia_host = deployment::kEncyclopediaHost;
  return s;
}

std::string shards_file_text(const std::vector<KnowledgeShard>& shards) { return json::to_text(shards, true); }
std::string metrics_file_text(const EvolutionMetrics& metrics) { return json::to_text(metrics, true); }

EvolutionEngine::EvolutionEngine(std::filesystem::path data_dir, EvolutionMetrics metrics,
                                 std::vector<KnowledgeShard> shards, CuriositySources sources,
                                 std::shared_ptr<common::ThreadPool> training)
    : data_dir_(std::move(data_dir)),
      sources_(std::move(sources)),
      training_(std::move(training)),
      metrics_(std::move(metrics)),
      shards_(std::move(shards)) {}

EvolutionMetrics EvolutionEngine::metrics_snapshot() { return metrics_.copy(); }

std::vector<KnowledgeShard> EvolutionEngine::shards_snapshot() { return shards_.copy(); }

std::optional<EvolutionMetrics> EvolutionEngine::try_metrics_snapshot() { return metrics_.try_copy(); }

std::optional<std::vector<KnowledgeShard>> EvolutionEngine::try_shards_snapshot() { return shards_.try_copy(); }

// The front is the newest shard because store_shard inserts at the beginning. The clone is made
// under the lock, so the caller holds no reference into the list.
std::optional<KnowledgeShard> EvolutionEngine::newest_shard() {
  auto shards = shards_.lock();
  if (shards->empty()) return std::nullopt;
  return shards->front().clone();
}

std::vector<std::string> EvolutionEngine::seen_topics() {
  auto shards = shards_.lock();
  std::vector<std::string> topics;
  topics.reserve(shards->size());
  for (const auto& s : *shards) topics.push_back(s.topic);
  return topics;
}

// The metrics are serialised while locked, so a concurrent record_lora_steps or store_shard cannot
// change them halfway through a write.
void EvolutionEngine::save_metrics() {
  auto metrics = metrics_.lock();
  (void)common::write_file_atomic(data_dir_ / kMetricsFile, metrics_file_text(*metrics));
}

void EvolutionEngine::record_lora_steps(std::uint64_t n) {
  {
    auto m = metrics_.lock();
    m->total_lora_steps_computed += n;
    // Example: at epoch 1 with 240 steps, n = 20 gives 260 >= 250, so the epoch becomes 260 / 250
    // + 1 = 2. A jump from 0 to 600 steps gives 600 / 250 + 1 = 3 and skips epoch 2, because the
    // epoch is recomputed from the total rather than incremented.
    if (m->total_lora_steps_computed >= m->current_epoch * kStepsPerEpoch) {
      m->current_epoch = m->total_lora_steps_computed / kStepsPerEpoch + 1;
      m->model_version = fmt::format("Tolvex-Evolution-v0.1.{}", m->current_epoch);
    }
    m->last_evolution_at = common::utc_now();
  }
  // This runs after the metrics lock is released, and save_metrics locks again itself. The file
  // therefore holds the metrics as they stand at that moment, which may include a later update.
  save_metrics();
}

void EvolutionEngine::store_shard(const KnowledgeShard& shard) {
  {
    auto shards = shards_.lock();
    // Inserting at the front keeps the list newest first. When the list reaches 101 entries, the
    // oldest one, now last, is dropped.
    shards->insert(shards->begin(), shard.clone());
    if (shards->size() > kShardLimit) shards->resize(kShardLimit);
    (void)common::write_file_atomic(data_dir_ / kShardsFile, shards_file_text(*shards));
  }
  {
    // The shard lock is already released here, so a snapshot taken between the two scopes sees the
    // new shard before the count includes it.
    auto m = metrics_.lock();
    m->total_shards_ingested += 1;
    m->active_training_topic = shard.topic;
    m->last_evolution_at = common::utc_now();
  }
  save_metrics();
}

std::shared_ptr<EvolutionEngine> load_evolution_state(std::filesystem::path data_dir, CuriositySources sources,
                                                      std::shared_ptr<common::ThreadPool> training) {
  auto shards = read_state_file<std::vector<KnowledgeShard>>(data_dir / kShardsFile);
  std::vector<KnowledgeShard> list = shards ? std::move(*shards) : std::vector<KnowledgeShard>{};
  auto read = read_state_file<EvolutionMetrics>(data_dir / kMetricsFile);
  EvolutionMetrics metrics = read ? std::move(*read) : default_evolution_metrics();
  // The reset needs the metrics file to have been read, so defaults that came from a missing or
  // invalid file are not rewritten here. Example: a metrics file with 142 shards and 856 steps
  // next to a missing shard file is replaced by defaults and saved.
  if (list.empty() && read && metrics.total_shards_ingested == 142 && metrics.total_lora_steps_computed == 856) {
    metrics = default_evolution_metrics();
    (void)common::write_file_atomic(data_dir / kMetricsFile, metrics_file_text(metrics));
  }
  return std::make_shared<EvolutionEngine>(std::move(data_dir), std::move(metrics), std::move(list),
                                           std::move(sources), std::move(training));
}

}  // namespace tolvex::evolution
