// The serving side of the model sync between nodes: the chunk manifest, the
// byte range of one chunk of the language model file, and the upload figures
// that every served byte raises in the engine's ModelSyncStatus.
//
// Chunks are never held in memory: open_model_chunk checks the request and
// names the byte range, and the caller streams it from the open file through
// a small buffer. Any number of chunk requests may run at once; the status
// lock is taken only briefly, inside record_chunk_upload and the manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/json.hpp"
#include "common/posix_fd.hpp"
#include "engine/engine_state.hpp"

namespace tolvex::engine {

// The size every manifest names; a request may ask for another.
inline constexpr std::uint64_t kModelChunkSize = 2097152;
// Bytes read from the file and written to the client at a time.
inline constexpr std::size_t kChunkStreamBuffer = 65536;

// The 12-key manifest (keys in ascending order) for the model file as it is now.
json::Value chunk_manifest_json(EngineState& engine);

// One chunk's byte range of the open model file.
struct ModelChunk {
  common::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Chunk `index` of `size` bytes (the last one shorter): the open file and its
// range. Errors: "Model weights not yet available on this node" (no file),
// "Chunk index {} out of bounds (offset {} >= {})" (an offset past the end,
// or one that does not fit 64 bits, shown then as the largest value), or the
// system's text for a failed open. Records the chunk's length as uploaded.
std::expected<ModelChunk, std::string> open_model_chunk(EngineState& engine, std::uint64_t index, std::uint64_t size);

// Adds served bytes to uploaded_bytes and to the smoothed speed_mbps.
void record_chunk_upload(EngineState& engine, std::uint64_t bytes);

// The exact head of a chunk reply of `length` bytes.
std::string model_chunk_head(std::uint64_t length);

}  // namespace tolvex::engine
