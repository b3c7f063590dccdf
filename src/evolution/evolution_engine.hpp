// The evolution state: the knowledge shards the curiosity cycle gathers
// (newest first) and the evolution metrics, each behind its own lock, with
// their files knowledge_shards.json and evolution_metrics.json in the data
// directory. One engine per process, built at start by load_evolution_state
// and shared by the evolution loop and the routes. It holds the training
// thread its adapter training tasks run on (lora.hpp), made by the caller at
// start.
//
// Locking: the metrics and the shard list each have their own lock; no
// operation holds both. A file is written while its lock is held, so whole
// writes of one file never interleave. Every file is written whole through a
// temporary file and a rename; a failed write leaves the old file as it was
// and is dropped (the in-memory state stays as it is).
//
// A state file that exists but does not read is renamed aside to
// "<name>.invalid-<unix seconds>" at start, so that the next write does not
// destroy what may still be recovered by hand; the state then starts from its
// defaults (no shards, default metrics).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tolvex::common {
class ThreadPool;
}

namespace tolvex::evolution {

inline constexpr char kShardsFile[] = "knowledge_shards.json";
inline constexpr char kMetricsFile[] = "evolution_metrics.json";
inline constexpr char kAdapterFile[] = "lora_adapter_delta.json";
inline constexpr std::size_t kShardLimit = 100;

// One ingested text with its provenance.
struct KnowledgeShard {
  std::string id;  // "shard-" + hyphenated UUID
  std::string source;
  std::string topic;
  std::string content;
  bool constitutional_passed = false;
  common::UtcTime ingested_at{};
  KnowledgeShard clone() const { return *this; }
  bool operator==(const KnowledgeShard&) const = default;
};
TOLVEX_JSON_RECORD(KnowledgeShard);

struct EvolutionMetrics {
  std::uint64_t current_epoch = 1;
  std::uint64_t total_shards_ingested = 0;
  std::uint64_t total_lora_steps_computed = 0;
  std::string model_version;
  common::UtcTime last_evolution_at{};
  std::string active_training_topic;
  bool operator==(const EvolutionMetrics&) const = default;
};
TOLVEX_JSON_RECORD(EvolutionMetrics);

// Epoch 1, no shards, no steps, "Tolvex-Evolution-v0.1.2", "Awaiting live
// curiosity ingestion", stamped now.
EvolutionMetrics default_evolution_metrics();

// Where the curiosity cycle fetches its texts and how long it waits. The
// node takes the defaults; tests point the hosts at a loopback server.
struct CuriositySources {
  std::string preprint_host;      // the preprint archive's query API host
  std::string encyclopedia_host;  // the encyclopedia's REST API host
  std::chrono::seconds preprint_timeout{10};
  std::chrono::seconds encyclopedia_timeout{8};
  std::size_t max_body = std::size_t{64} << 20;  // captured curl output cap
  static CuriositySources defaults();
};

class EvolutionEngine {
 public:
  EvolutionEngine(std::filesystem::path data_dir, EvolutionMetrics metrics, std::vector<KnowledgeShard> shards,
                  CuriositySources sources, std::shared_ptr<common::ThreadPool> training = nullptr);
  EvolutionEngine(const EvolutionEngine&) = delete;
  EvolutionEngine& operator=(const EvolutionEngine&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const CuriositySources& sources() const { return sources_; }
  // Where training tasks run; null in an engine built alone (tests), whose
  // tasks then run on the caller's executor.
  const std::shared_ptr<common::ThreadPool>& training_pool() const { return training_; }

  EvolutionMetrics metrics_snapshot();
  std::vector<KnowledgeShard> shards_snapshot();  // newest first
  // The same, or nothing while a change (its file write included) holds the lock.
  std::optional<EvolutionMetrics> try_metrics_snapshot();
  std::optional<std::vector<KnowledgeShard>> try_shards_snapshot();
  std::optional<KnowledgeShard> newest_shard();
  std::vector<std::string> seen_topics();

  // Writes evolution_metrics.json from the live metrics under the metrics lock.
  void save_metrics();
  // Adds n steps; when the count reaches epoch x 250 the epoch becomes
  // count / 250 + 1 and the model version names it; stamps now; saves.
  void record_lora_steps(std::uint64_t n);

  // The ingestion's store: the shard goes to the front, the list is cut to
  // 100 and knowledge_shards.json rewritten; then the metrics count it, take
  // its topic and are saved.
  void store_shard(const KnowledgeShard& shard);

  // Held by a training step from the read of the adapter file to the end of
  // its write, so steps never overlap on that file.
  std::mutex& adapter_mutex() { return adapter_mutex_; }

 private:
  std::filesystem::path data_dir_;
  CuriositySources sources_;
  std::shared_ptr<common::ThreadPool> training_;
  common::Guarded<EvolutionMetrics> metrics_;
  common::Guarded<std::vector<KnowledgeShard>> shards_;
  std::mutex adapter_mutex_;
};

// Loads both files (defaults for a missing or unreadable one) and applies the
// reset rule: no shards and metrics reading exactly 142 shards and 856 steps
// are replaced by fresh defaults, written at once. `training`: the engine's
// training thread (see EvolutionEngine::training_pool). Never fails.
std::shared_ptr<EvolutionEngine> load_evolution_state(std::filesystem::path data_dir,
                                                      CuriositySources sources = CuriositySources::defaults(),
                                                      std::shared_ptr<common::ThreadPool> training = nullptr);

// The pretty file forms.
std::string shards_file_text(const std::vector<KnowledgeShard>& shards);
std::string metrics_file_text(const EvolutionMetrics& metrics);

}  // namespace tolvex::evolution
