// Per-request generation settings that every caller of the engine fills and
// lends to run_local_inference (and through it to the image and text paths).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/records.hpp"
#include "engine/engine_error.hpp"

namespace tolvex::engine {

// The image_engine value that selects the local rasterizer's engine labels.
inline constexpr std::string_view kLocalImageEngine = "local_tolvex";

struct InferenceSettings {
  std::string image_engine;    // "vector_svg" selects the SVG composer
  std::string image_style;     // "vector" selects the SVG composer
  std::string aspect_ratio;    // "16:9", "9:16", anything else is square
  std::vector<common::ChatTurn> messages;  // earlier turns, oldest first
  double temperature = 0;
  double top_p = 0;
  std::uint64_t max_tokens = 0;
  float repeat_penalty = 0;
  bool web_search = false;
  bool operator==(const InferenceSettings&) const = default;
};

// What the engine answers a request with: the answer text and the token count
// the caller prices, or an error whose message() the caller reports as the failure.
struct InferenceAnswer {
  std::string text;
  std::uint64_t tokens = 0;
  bool operator==(const InferenceAnswer&) const = default;
};
using InferenceResult = std::expected<InferenceAnswer, EngineError>;

// "web_grounding", "photorealistic", "1:1", no messages, 0.7, 0.9, 256, 1.1f, web search on.
InferenceSettings default_request_settings();

// The defaults overlaid with a job's settings, as a compute request body or a polled job carries them (every
// place that reads a job's settings reads them here): "web_search" turns web search off only when it is the JSON
// value false; "image_engine", "image_style" and "aspect_ratio" are copied when they are strings;
// "messages" when it is a list of chat turns. Members of any other type are ignored. Never fails.
InferenceSettings read_job_settings(const json::Value& request);

// A reasoning-tree branch's settings: the default texts, no messages, the branch's temperature (widened), top_p 0.9,
// max_tokens 384, repeat_penalty 1.1f, web search off.
InferenceSettings tree_branch_settings(float temperature);

}  // namespace tolvex::engine
