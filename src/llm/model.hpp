// A llama-architecture language model over quantized GGUF weights, with its
// key/value cache (keys and values stored as f16).
//
// Model::load checks the file's metadata and every tensor the forward pass
// reads (presence, shape, type) and keeps the weights quantized, in a private
// huge-page copy of the file's tensor data (or in the file's map). forward() runs a batch of tokens at consecutive
// positions through the model, appends their keys and values to the cache and
// returns the logits of the last token. A Model is not thread-safe: one
// caller at a time (the engine holds it under its lock); the work itself
// spreads over the compute pool.
//
//   auto file = GgufFile::open(path);           // error kind Io / Format
//   auto model = Model::load(std::move(*file));  // BadModel / Unsupported / OutOfRange
//   model->clear_cache();
//   auto logits = model->forward(prompt_ids, 0);
//   auto next = model->forward(std::span(&id, 1), prompt_ids.size());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/gguf.hpp"
#include "llm/llm_error.hpp"

namespace tolvex::llm {

struct ModelInfo {
  std::string architecture;        // "llama"
  std::string name;                // general.name, may be empty
  std::size_t context_length = 0;  // from the file
  std::size_t vocab_size = 0;
  std::size_t n_embd = 0, n_layer = 0, n_head = 0, n_head_kv = 0, n_ff = 0, head_dim = 0, rope_dim = 0;
  float rms_eps = 1e-5f;
  float rope_base = 10000.0f;
  bool has_rope_freqs = false;
  bool tied_output = false;  // output projection shares the token embedding
  std::optional<std::uint32_t> bos_token_id, eos_token_id, eot_token_id, pad_token_id;
};

struct LoadOptions {
  // Positions the key/value cache holds; 0 means the file's context length.
  // Cache memory is reserved up front but only committed as positions fill.
  std::size_t context_length = 0;
  // Copy the weights out of the file map into private memory backed by huge
  // pages (faster decoding). The copy goes in slices and lets go of each
  // copied slice of the map, so resident size stays about the file size
  // throughout the load. The copy also lays the 32-wide block formats out in
  // row panels for their fastest kernels; weights left in the map keep the
  // plain layout (results then differ in float summation order only).
  bool copy_weights = true;
};

class Model {
 public:
  // Errors name the missing or malformed key or tensor (kind BadModel), or
  // what this layer does not run (Unsupported); OutOfRange when the cache
  // cannot be reserved.
  static std::expected<Model, LlmError> load(GgufFile file, LoadOptions options = {});

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  const ModelInfo& info() const;
  // Capacity of the key/value cache (positions).
  std::size_t context_length() const;
  // Positions currently held in the cache.
  std::size_t cache_length() const;
  void clear_cache();

  // Evaluates tokens at positions pos .. pos+n-1 and returns the last one's
  // logits (vocab_size values). pos must not exceed cache_length(); entries at
  // and after pos are replaced. Errors: no tokens (Empty), a token id outside
  // the vocabulary or pos past the cache (OutOfRange), or PromptTooLong when
  // pos+n exceeds the context; the cache is left as it was on error.
  std::expected<std::vector<float>, LlmError> forward(std::span<const std::uint32_t> tokens, std::size_t pos);

 private:
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::llm
