// The serving side of the model sync between nodes: the chunk manifest, the
// byte range of one chunk of the language model file, and the upload figures
// that every served byte raises in the engine's ModelSyncStatus.
//
// Chunks are never held in memory: open_model_chunk checks the request and
// names the byte range of the open file, which the server streams through a
// small buffer. Any number of chunk requests may run at once; the status
// lock is taken only briefly, inside record_chunk_upload and the manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/posix_fd.hpp"
#include "engine/engine_state.hpp"

namespace tolvex::engine {

// The size every manifest names; a request may ask for another.
inline constexpr std::uint64_t kModelChunkSize = 2097152;

// The 12-key manifest (keys in ascending order) for the model file as it is now.
json::Value chunk_manifest_json(EngineState& engine);

// What to send of the model file: its byte range of the open file, the type
// of its bytes and the name it is saved under.
struct ModelFileRange {
  common::UniqueFd file{-1};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string_view content_type = "application/octet-stream";
  std::string_view file_name = kModelFileName;
};

// Why a range cannot be served, with the text shown to the caller.
enum class ModelServeFault { NotAvailable, OutOfBounds, OpenFailed };
struct ModelServeError {
  ModelServeFault fault;
  std::string message;
};

// Chunk `index` of `size` bytes (the last one shorter). Errors: NotAvailable
// "Model weights not yet available on this node" (no file), OutOfBounds
// "Chunk index {} out of bounds (offset {} >= {})" (an offset past the end,
// or one that does not fit 64 bits, shown then as the largest value), or
// OpenFailed with the system's text. Records the chunk's length as uploaded.
std::expected<ModelFileRange, ModelServeError> open_model_chunk(EngineState& engine, std::uint64_t index,
                                                                std::uint64_t size);

// The whole model file; NotAvailable when it is missing or not a regular
// file. Nothing is recorded: the caller records the bytes it sent.
std::expected<ModelFileRange, ModelServeError> open_model_file(EngineState& engine);

// Adds served bytes to uploaded_bytes and to the smoothed speed_mbps.
void record_chunk_upload(EngineState& engine, std::uint64_t bytes);

}  // namespace tolvex::engine
