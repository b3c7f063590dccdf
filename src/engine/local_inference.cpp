/*
 * Chooses how a local prompt is answered. An image request goes to the image path and a math
 * prompt gets a computed answer; anything else needs a model file from the search directories and
 * goes to the language model. Directories are compared by components, so "./x/models" and
 * "x/models" count as one.
 */
#include "engine/local_inference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "engine/image_path.hpp"
#include "engine/image_request.hpp"
#include "engine/llm_core.hpp"
#include "engine/math_answers.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;

namespace {

// The path's components without empty and "." ones (a leading root is kept).
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

// e.g. "models/" and "./models" both give {"models"}; links are not followed and ".." is kept, so
// "a/../b" differs from "b".
bool paths_contain(const std::vector<fs::path>& list, const fs::path& path) {
  const auto want = components(path);
  return std::ranges::any_of(list, [&](const fs::path& p) { return components(p) == want; });
}

std::vector<fs::path> model_search_dirs(const fs::path& models_dir, const common::EnvLookup& env) {
  std::vector<fs::path> dirs{models_dir};
  // Each candidate is relative to the current directory and is added only when it is not
  // models_dir, exists (a link to a directory counts) and is not yet listed.
  for (const char* candidate : {"./tolvex_data/models", "../tolvex_data/models"}) {
    const fs::path p(candidate);
    if (!paths_contain({models_dir}, p) && exists_following_links(p) && !paths_contain(dirs, p)) dirs.push_back(p);
  }
  if (auto appdata = common::env_text(env, "LOCALAPPDATA")) {
    const fs::path p = fs::path(*appdata) / "Tolvex" / "tolvex_data" / "models";
    if (!paths_contain(dirs, p) && exists_following_links(p)) dirs.push_back(p);
  }
  return dirs;
}

std::vector<fs::path> find_model_files(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> found;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    // An error while stepping ends this directory's listing but keeps what it found, and the next
    // directory is still searched.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      const std::string ext = p.extension().string();
      // The extension check is case-sensitive, so ".GGUF" is skipped; files smaller than
      // kMinModelFileBytes are dropped as well.
      if (ext != ".gguf" && ext != ".safetensors") continue;
      std::error_code size_ec;
      const auto size = fs::file_size(p, size_ec);  // follows links
      if (!size_ec && size >= kMinModelFileBytes) found.push_back(p);
    }
  }
  return found;
}

// A file named kModelFileName wins in any directory; otherwise the first one that is not
// kDiffusionFileName, in directory order and then listing order.
std::optional<fs::path> choose_model_file(const std::vector<fs::path>& files) {
  for (const fs::path& f : files)
    if (f.filename() == kModelFileName) return f;
  for (const fs::path& f : files)
    if (f.filename() != kDiffusionFileName) return f;
  return std::nullopt;
}

boost::asio::awaitable<InferenceResult> run_local_inference(EngineState& engine, std::string prompt,
                                                            const InferenceSettings& settings) {
  std::error_code ec;
  // A failure here is ignored; the listing below then just skips that directory.
  fs::create_directories(engine.models_dir, ec);
  const auto model_files = find_model_files(model_search_dirs(engine.models_dir, common::process_environment()));

  if (auto subject = extract_image_subject(prompt)) co_return co_await run_image_path(engine, *subject, settings);
  if (auto answer = math_answer(prompt)) {
    // A third of the answer's bytes, at least 4; e.g. a 30-byte answer counts 10 tokens, a 9-byte
    // one counts 4.
    const std::uint64_t tokens = std::max<std::uint64_t>(answer->size() / 3, 4);
    co_return InferenceAnswer{std::move(*answer), tokens};
  }
  const auto model_file = choose_model_file(model_files);
  // Checked only after the image and math paths, so those still answer when no model file is
  // present.
  if (!model_file)
    co_return std::unexpected(EngineError{EngineError::Kind::ModelNotFound, engine.models_dir.string()});
  co_return co_await llm_core(engine, *model_file, std::move(prompt), settings);
}

}  // namespace tolvex::engine
