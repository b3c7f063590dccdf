/*
 * Builds and reads the model status record and the adapter delta from files on disk.
 * initial_model_status probes the model file, fingerprints it with file_fingerprint and takes the
 * delta hash from the adapter file. parse_lora_delta turns adapter JSON into a per-unit delta
 * vector, and load_lora_delta tries candidate adapter paths in turn until one parses. None of
 * these functions touch the engine's shared status, and every failure falls back to a default
 * value rather than an error.
 */
#include "engine/model_status.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

#include "common/crypto.hpp"
#include "common/file_io.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;

json::Value ModelSyncStatus::to_value() const {
  json::Value v = json::Value::object();
  v["model_name"] = model_name;
  v["model_version"] = model_version;
  v["evolution_stage"] = evolution_stage;
  v["status"] = status;
  v["progress_pct"] = progress_pct;  // widened; null when not finite
  v["downloaded_bytes"] = downloaded_bytes;
  v["total_bytes"] = total_bytes;
  v["speed_mbps"] = speed_mbps;
  v["peers_connected"] = peers_connected;
  v["uploaded_bytes"] = uploaded_bytes;
  v["current_epoch"] = current_epoch;
  v["is_seeding"] = is_seeding;
  v["base_model_hash"] = base_model_hash;
  v["lora_delta_hash"] = lora_delta_hash;
  v["last_updated"] = common::rfc3339(last_updated);
  return v;
}

ModelSyncStatus initial_model_status(const fs::path& models_dir, common::UtcTime now) {
  ModelSyncStatus s;
  const fs::path model = models_dir / kModelFileName;
  std::error_code ec;
  const auto st = fs::status(model, ec);
  // A status error counts as an absent file, giving "connecting_mesh".
  const bool present = !ec && fs::exists(st);
  if (present) {
    const auto size = fs::file_size(model, ec);
    // A file that exists but whose size cannot be read still counts as seeding, with the default
    // size as its total.
    s.total_bytes = ec ? kDefaultModelBytes : static_cast<std::uint64_t>(size);
    s.status = "seeding";
    s.progress_pct = 100.0f;
    s.downloaded_bytes = s.total_bytes;
    s.peers_connected = 1;
    s.is_seeding = true;
  } else {
    s.status = "connecting_mesh";
  }
  // The fingerprint is taken even when the file is absent; it then yields kMissingFingerprint.
  s.base_model_hash = file_fingerprint(model);
  // A models_dir with no parent, such as a bare relative name, skips the adapter and keeps the
  // untrained delta hash.
  if (models_dir.has_parent_path()) {
    if (auto text = common::read_file(models_dir.parent_path() / kAdapterFileName)) {
      if (auto doc = json::parse(*text)) {
        // Only a string "delta_hash" is used; a non-JSON file or a missing or non-string key
        // leaves the default hash.
        if (const std::string* hash = doc->get_string("delta_hash")) s.lora_delta_hash = *hash;
      }
    }
  }
  s.last_updated = now;
  return s;
}

std::string file_fingerprint(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kMissingFingerprint;
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  // When the size cannot be read it is taken as 0, so no content is read and the hash covers only
  // eight zero bytes.
  if (ec) size = 0;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, 65536)), '\0');
  // A short read, for example when the file shrank after its size was taken, gives the missing
  // fingerprint.
  if (!bytes.empty() && !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return kMissingFingerprint;
  // The size is appended low byte first: a 100-byte file adds 0x64 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  // The 28 hex digits are the first 112 bits of the digest.
  return "sha256:" + common::sha256_hex(bytes).substr(0, 28);
}

namespace {

std::optional<std::uint64_t> non_negative_integer(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  // Only the unsigned-integer kind is accepted, so negative, fractional or string values count as
  // absent and the caller's default applies.
  if (v == nullptr || v->kind() != json::Kind::UInt) return std::nullopt;
  return v->as_uint();
}

// Non-number entries are skipped without error, so the later size checks count only the numeric
// entries.
std::vector<float> numbers_of(const json::Value& doc, std::string_view key) {
  std::vector<float> out;
  const json::Value* v = doc.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : v->as_array())
    if (e.is_number()) out.push_back(static_cast<float>(e.as_double()));
  return out;
}

}  // namespace

std::optional<LoraDelta> parse_lora_delta(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  LoraDelta d;
  // A missing or unusable "epoch" defaults to 1 and "rank" defaults to 8.
  d.epoch = non_negative_integer(*doc, "epoch").value_or(1);
  if (const std::string* hash = doc->get_string("delta_hash")) d.delta_hash = *hash;
  const std::vector<float> a = numbers_of(*doc, "matrix_a");
  const std::vector<float> b = numbers_of(*doc, "matrix_b");
  const std::uint64_t rank = non_negative_integer(*doc, "rank").value_or(8);
  std::uint64_t hidden = 0;
  // Without "hidden_dim", hidden is derived from the length of A: 16 entries at rank 8 give hidden
  // 2.
  if (auto h = non_negative_integer(*doc, "hidden_dim"))
    hidden = *h;
  else if (rank != 0)
    hidden = a.size() / rank;
  // A stays row-major hidden x rank and B row-major rank x hidden; any mismatch rejects the whole
  // file.
  if (rank == 0 || hidden == 0 || hidden > a.size() || rank > a.size() || hidden * rank != a.size() ||
      b.size() != a.size())
    return std::nullopt;
  // mean over i of (A.B)[i][j] = sum over k of (column mean of A)[k] * B[k][j]: the same value as forming the
  // hidden x hidden product, in O(hidden x rank).
  std::vector<double> col_sum(rank, 0.0);
  // col_sum[k] is the sum of column k of A over all rows; it is divided by hidden later.
  for (std::uint64_t i = 0; i < hidden; ++i)
    for (std::uint64_t k = 0; k < rank; ++k) col_sum[k] += a[i * rank + k];
  d.delta.resize(hidden);
  for (std::uint64_t j = 0; j < hidden; ++j) {
    double acc = 0;
    for (std::uint64_t k = 0; k < rank; ++k) acc += col_sum[k] * b[k * hidden + j];
    // Example: with hidden 2, rank 1, A=[1,3] and B=[2,4], col_sum is 4; j=0 gives 8/2=4, times
    // 0.015 = 0.06, and j=1 gives 0.12, clamped to 0.08.
    const float mean = static_cast<float>(acc / static_cast<double>(hidden));
    d.delta[j] = std::clamp(mean * 0.015f, -0.08f, 0.08f);
    // std::clamp passes a NaN through unchanged, so this check is what rejects NaN results;
    // infinities are clamped first.
    if (!std::isfinite(d.delta[j])) return std::nullopt;
  }
  return d;
}

// An unreadable or unparseable candidate is skipped, and the first one that parses wins.
std::optional<LoraDelta> load_lora_delta(const fs::path& models_dir, const common::EnvLookup& env) {
  std::vector<fs::path> candidates;
  if (models_dir.has_parent_path()) candidates.push_back(models_dir.parent_path() / kAdapterFileName);
  candidates.push_back(models_dir / kAdapterFileName);
  if (auto appdata = common::env_text(env, "LOCALAPPDATA"))
    candidates.push_back(fs::path(*appdata) / "Tolvex" / "tolvex_data" / kAdapterFileName);
  for (const fs::path& p : candidates) {
    auto text = common::read_file(p);
    if (!text) continue;
    if (auto d = parse_lora_delta(*text)) return d;
  }
  return std::nullopt;
}

}  // namespace tolvex::engine
