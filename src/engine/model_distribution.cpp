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
  const bool present = std::filesystem::exists(path, ec);
  std::uint64_t total_bytes = kDefaultModelBytes;
  std::uint64_t total_chunks = kDefaultModelBytes / kModelChunkSize;
  if (present) {
    const auto size = std::filesystem::file_size(path, ec);
    total_bytes = ec ? kDefaultModelBytes : static_cast<std::uint64_t>(size);
    total_chunks = total_bytes / kModelChunkSize + (total_bytes % kModelChunkSize != 0 ? 1 : 0);
  }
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

std::expected<ModelChunk, std::string> open_model_chunk(EngineState& engine, std::uint64_t index,
                                                        std::uint64_t size) {
  const std::string path = llm_model_path(engine).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("Model weights not yet available on this node"));
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(index, size, &offset)) {
    return std::unexpected(fmt::format("Chunk index {} out of bounds (offset {} >= {})", index,
                                       std::numeric_limits<std::uint64_t>::max(), length));
  }
  if (offset >= length) {
    return std::unexpected(fmt::format("Chunk index {} out of bounds (offset {} >= {})", index, offset, length));
  }
  ModelChunk chunk{std::move(fd), offset, std::min(length - offset, size)};
  record_chunk_upload(engine, chunk.length);
  return chunk;
}

void record_chunk_upload(EngineState& engine, std::uint64_t bytes) {
  engine.status->with([&](ModelSyncStatus& s) {
    s.uploaded_bytes += bytes;
    s.speed_mbps = s.speed_mbps * 0.8f + static_cast<float>(static_cast<double>(bytes) / 1048576.0) * 0.2f;
    s.last_updated = common::utc_now();
  });
}

std::string model_chunk_head(std::uint64_t length) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n",
      length);
}

}  // namespace tolvex::engine
