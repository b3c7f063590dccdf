/*
 * Builds InferenceSettings: plain defaults, defaults overlaid with a job's JSON, or a
 * reasoning-tree branch's settings. The other two builders start from default_request_settings, so
 * a change to the defaults reaches them as well.
 */
#include "engine/request_settings.hpp"

#include "common/json_codec.hpp"

namespace tolvex::engine {

InferenceSettings default_request_settings() {
  InferenceSettings s;
  s.image_engine = "web_grounding";
  s.image_style = "photorealistic";
  s.aspect_ratio = "1:1";
  s.temperature = 0.7;
  s.top_p = 0.9;
  s.max_tokens = 256;
  s.repeat_penalty = 1.1f;
  s.web_search = true;
  return s;
}

InferenceSettings read_job_settings(const json::Value& request) {
  InferenceSettings s = default_request_settings();
  // A body that is not an object, null included, gets the plain defaults.
  if (!request.is_object()) return s;
  s.web_search = json::on_unless_false(request, "web_search");
  if (const std::string* v = request.get_string("image_engine")) s.image_engine = *v;
  if (const std::string* v = request.get_string("image_style")) s.image_style = *v;
  if (const std::string* v = request.get_string("aspect_ratio")) s.aspect_ratio = *v;
  if (const json::Value* v = request.find("messages"); v && v->is_array()) {
    // If the list does not convert as a whole, messages stays empty; no partial list is kept.
    if (auto turns = json::from_value<std::vector<common::ChatTurn>>(*v)) s.messages = std::move(*turns);
  }
  return s;
}

InferenceSettings tree_branch_settings(float temperature) {
  InferenceSettings s = default_request_settings();
  // Only the temperature comes from the branch; all other values are fixed.
  s.temperature = static_cast<double>(temperature);
  s.top_p = 0.9;
  s.max_tokens = 384;
  s.repeat_penalty = 1.1f;
  s.web_search = false;
  return s;
}

}  // namespace tolvex::engine
