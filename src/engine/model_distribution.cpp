/*
 * Serves the local language model file to other nodes in three forms: a JSON manifest of its size
 * and sync state, one chunk as a byte range of an open descriptor, or the whole file. Every
 * function resolves the file through llm_model_path, so all of them see the same path. Only
 * open_model_chunk records uploads, through record_chunk_upload, which is the one writer here to
 * the shared ModelSyncStatus.
 */
#include "engine/model_distribution.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/time.hpp"

namespace tolvex::engine {

json::Value chunk_manifest_json(EngineState& engine) {
  std::error_code ec;
  const auto path = llm_model_path(engine);
  // An error from exists counts as an absent file, so the manifest then reports is_available false
  // and the default sizes.
  const bool present = std::filesystem::exists(path, ec);
  std::uint64_t total_bytes = kDefaultModelBytes;
  // With no file, 754,974,720 / 2,097,152 gives exactly 360 chunks.
  std::uint64_t total_chunks = kDefaultModelBytes / kModelChunkSize;
  if (present) {
    const auto size = std::filesystem::file_size(path, ec);
    total_bytes = ec ? kDefaultModelBytes : static_cast<std::uint64_t>(size);
    // Rounds up, so a partial tail chunk still counts: 5,000,000 bytes gives 2 full chunks plus a
    // remainder, so 3.
    total_chunks = total_bytes / kModelChunkSize + (total_bytes % kModelChunkSize != 0 ? 1 : 0);
  }
  // The status is copied out in one snapshot, so the manifest's status fields agree with each
  // other even while a sync round is updating them.
  const ModelSyncStatus s = model_status_snapshot(engine);
  json::Value m = json::Value::object();
  m["base_model_hash"] = s.base_model_hash;
  m["chunk_size"] = kModelChunkSize;
  m["current_epoch"] = s.current_epoch;
  m["evolution_stage"] = s.evolution_stage;
  m["is_available"] = present;
  m["is_seeding"] = s.is_seeding;
  m["last_updated"] = common::rfc3339(s.last_updated);
  m["lora_delta_hash"] = s.lora_delta_hash;
  m["model_name"] = s.model_name;
  m["model_version"] = s.model_version;
  m["total_bytes"] = total_bytes;
  m["total_chunks"] = total_chunks;
  return m;
}

std::expected<ModelFileRange, ModelServeError> open_model_chunk(EngineState& engine, std::uint64_t index,
                                                                std::uint64_t size) {
  const std::string path = llm_model_path(engine).string();
  struct stat st {};
  // The first stat only separates "no file" (NotAvailable) from a file that then fails to open
  // (OpenFailed).
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(
        ModelServeError{ModelServeFault::NotAvailable, "Model weights not yet available on this node"});
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The length is taken from fstat on the opened descriptor, so it matches the file that will
  // actually be streamed.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return std::unexpected(ModelServeError{ModelServeFault::OpenFailed, std::strerror(errno)});
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0;
  // Example: index 3 with size 2,097,152 gives offset 6,291,456; a product beyond 64 bits is
  // treated as out of bounds.
  const bool overflow = __builtin_mul_overflow(index, size, &offset);
  if (overflow || offset >= length) {
    const std::uint64_t shown = overflow ? std::numeric_limits<std::uint64_t>::max() : offset;
    return std::unexpected(
        ModelServeError{ModelServeFault::OutOfBounds,
                        fmt::format("Chunk index {} out of bounds (offset {} >= {})", index, shown, length)});
  }
  ModelFileRange chunk;
  chunk.file = std::move(fd);
  chunk.offset = offset;
  // The last chunk is shorter: for a 5,000,000-byte file, index 2 of 2,097,152 bytes starts at
  // 4,194,304 and is 805,696 bytes long.
  chunk.length = std::min(length - offset, size);
  // The bytes are counted as uploaded when the range is opened, before any of them are streamed.
  record_chunk_upload(engine, chunk.length);
  return chunk;
}

std::expected<ModelFileRange, ModelServeError> open_model_file(EngineState& engine) {
  const std::string path = llm_model_path(engine).string();
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Any failure here, including a directory or another non-regular path, is reported as
  // NotAvailable; the range keeps offset 0.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(ModelServeError{ModelServeFault::NotAvailable, "Model file not found on this node"});
  ModelFileRange whole;
  whole.file = std::move(fd);
  whole.length = static_cast<std::uint64_t>(st.st_size);
  return whole;
}

void record_chunk_upload(EngineState& engine, std::uint64_t bytes) {
  engine.status->with([&](ModelSyncStatus& s) {
    s.uploaded_bytes += bytes;
    // The new value is 80% of the old one plus 20% of this call's size in MiB, with no time
    // factor: from 0, a 2 MiB chunk gives 0.4.
    s.speed_mbps = s.speed_mbps * 0.8f + static_cast<float>(static_cast<double>(bytes) / 1048576.0) * 0.2f;
    s.last_updated = common::utc_now();
  });
}

}  // namespace tolvex::engine
