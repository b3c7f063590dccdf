// The model file's status record (ModelSyncStatus) that every model route and
// the node status report, the model file's short fingerprint, and the adapter
// file read into the delta vector that generation adds to the logits.
//
// The functions here are pure or touch only the files they name; the engine
// state (engine_state.hpp) keeps the one live ModelSyncStatus behind its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tolvex::engine {

inline constexpr char kModelFileName[] = "Llama-3.2-1B-Tolvex.gguf";
inline constexpr char kDiffusionFileName[] = "stable-diffusion-v1-5.gguf";
inline constexpr char kAdapterFileName[] = "lora_adapter_delta.json";
inline constexpr char kMissingFingerprint[] = "sha256:unverified-missing";
inline constexpr char kUntrainedDeltaHash[] = "sha256:genesis-untrained";
// Size assumed for a model file that is not here yet: 360 chunks of 2 MiB.
inline constexpr std::uint64_t kDefaultModelBytes = 754974720;

struct ModelSyncStatus {
  std::string model_name = kModelFileName;
  std::string model_version = "Tolvex-Evolution-v0.1.2";
  std::string evolution_stage = "Stage 1: Bootstrap Foundation (Federated LoRA Active)";
  std::string status;  // "connecting_mesh", "downloading", "seeding" or "waiting_mesh"
  float progress_pct = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = kDefaultModelBytes;
  float speed_mbps = 0;
  std::uint64_t peers_connected = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t current_epoch = 1;
  bool is_seeding = false;
  std::string base_model_hash = kMissingFingerprint;
  std::string lora_delta_hash = kUntrainedDeltaHash;
  common::UtcTime last_updated{};

  // The 15 keys (sorted, as every dynamic object); floats widened to f64,
  // null when not finite.
  json::Value to_value() const;
  bool operator==(const ModelSyncStatus&) const = default;
};

// The status at start for the model file `models_dir`/Llama-3.2-1B-Tolvex.gguf:
// "seeding" with its size when the file's metadata reads (an empty file
// counts), else "connecting_mesh" with 754,974,720 bytes to fetch. The delta
// hash comes from the data directory's adapter file only (the parent of
// `models_dir`); the epoch starts at 1 either way. Never fails.
ModelSyncStatus initial_model_status(const std::filesystem::path& models_dir, common::UtcTime now);

// "sha256:" + the first 28 hex digits of SHA-256 over the file's first
// min(size, 65,536) bytes followed by its size as 8 little-endian bytes;
// "sha256:unverified-missing" when the file does not open or read.
std::string file_fingerprint(const std::filesystem::path& path);

struct LoraDelta {
  std::string delta_hash = kUntrainedDeltaHash;
  std::uint64_t epoch = 1;
  std::vector<float> delta;  // one value per hidden unit, each within [-0.08, 0.08]
  bool operator==(const LoraDelta&) const = default;
};

// The adapter read from adapter file text: "matrix_a" (hidden x rank) times
// "matrix_b" (rank x hidden), averaged over the rows, scaled by 0.015 and
// clamped. Nothing when the text is not JSON or the matrices do not fit
// (rank or hidden 0, hidden x rank != len(A), len(B) != len(A)).
std::optional<LoraDelta> parse_lora_delta(std::string_view text);

// The adapter files looked at, in order: the parent of `models_dir`, then
// `models_dir`, then %LOCALAPPDATA%/Tolvex/tolvex_data when that variable is
// set (and is text). The first usable one gives the delta; nothing when none does.
std::optional<LoraDelta> load_lora_delta(const std::filesystem::path& models_dir,
                                         const common::EnvLookup& env = common::process_environment());

}  // namespace tolvex::engine
