#include "engine/llm_core.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "common/compute_threads.hpp"
#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "engine/chat_prompt.hpp"
#include "engine/compute.hpp"
#include "engine/generation.hpp"
#include "engine/web_grounding.hpp"
#include "llm/gguf.hpp"
#include "llm/pool.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;

namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Copies through a temporary name, so `to` is never left half written.
void copy_ignoring_failure(const fs::path& from, const fs::path& to) {
  const fs::path part = fs::path(to.string() + ".copy");
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, to, ec);
  if (ec) fs::remove(part, ec);
}

fs::path executable_dir(const EngineOptions& options) {
  if (!options.executable_dir.empty()) return options.executable_dir;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Where the tokenizer is (or is to be downloaded to), and the tokenizer when
// the search already loaded it.
struct TokenizerSearch {
  fs::path path;
  bool exists = false;
  std::optional<llm::Tokenizer> loaded;
  // Why the file that stood at `path` was set aside, while nothing has taken
  // its place: the reason a load that then finds no file gives.
  std::optional<std::string> set_aside_because;
};

TokenizerSearch locate_tokenizer(const EngineState& engine, const fs::path& model_path) {
  TokenizerSearch found;
  found.path = engine.models_dir / kTokenizerFileName;
  if (file_exists(found.path)) {
    auto tok = llm::Tokenizer::from_file(found.path);
    if (tok) {
      found.exists = true;
      found.loaded.emplace(std::move(*tok));
      return found;
    }
    // Set a broken copy aside so that a good one can take its place.
    auto aside = common::set_aside(found.path);
    if (!aside) {
      found.exists = true;  // it stays; loading it reports why it does not load
      return found;
    }
    fmt::print(stderr, "WARN tolvex_node::engine: {} does not load ({}); set aside as {}\n", found.path.string(),
               tok.error().message, aside->string());
    found.set_aside_because = std::move(tok.error().message);
  }
  if (model_path.has_parent_path()) {
    const fs::path beside_model = model_path.parent_path() / kTokenizerFileName;
    if (file_exists(beside_model)) {
      copy_ignoring_failure(beside_model, found.path);
      found.path = beside_model;
      found.exists = true;
      return found;
    }
  }
  if (const fs::path dir = executable_dir(engine.options); !dir.empty()) {
    const fs::path beside_program = dir / kTokenizerFileName;
    if (file_exists(beside_program)) copy_ignoring_failure(beside_program, found.path);
  }
  found.exists = file_exists(found.path);
  return found;
}

// curl into a temporary name beside `target`; renamed into place only when curl
// succeeded and the file loads as a tokenizer (which is then the result),
// removed otherwise.
boost::asio::awaitable<std::optional<llm::Tokenizer>> download_tokenizer(EngineState& engine, fs::path target) {
  const fs::path part = fs::path(target.string() + ".download");
  common::ProcessOptions po;
  po.timeout = engine.options.tokenizer_download_timeout;
  // (named first: g++ 12 cannot co_await a call that takes a braced list)
  std::vector<std::string> args{"-s",        "-L", "--fail", "--proto", "=https", "--proto-redir", "=https", "-o",
                                part.string(), fmt::format("https://{}{}", engine.options.model_hub_host,
                                                           kTokenizerHubPath)};
  auto r = co_await common::run_curl(std::move(args), std::move(po));
  std::optional<llm::Tokenizer> loaded;
  if (r.ok()) {
    loaded = co_await on_compute(engine, [&]() -> std::optional<llm::Tokenizer> {
      auto tok = llm::Tokenizer::from_file(part);
      if (!tok) return std::nullopt;
      return std::move(*tok);
    });
  }
  std::error_code ec;
  if (loaded) fs::rename(part, target, ec);
  if (!loaded || ec) {
    fs::remove(part, ec);
    co_return std::nullopt;
  }
  co_return loaded;
}

struct LoadOutcome {
  std::optional<LoadedLlm> llm;
  EngineError error;
};

LoadOutcome load_model(TokenizerSearch& search, const fs::path& model_path) {
  LoadOutcome out;
  if (!search.loaded) {
    auto tok = llm::Tokenizer::from_file(search.path);
    if (!tok) {
      // No file took the place of the one set aside: why that one was.
      const bool none_in_its_place = search.set_aside_because && !file_exists(search.path);
      const std::string& reason = none_in_its_place ? *search.set_aside_because : tok.error().message;
      out.error =
          EngineError::failed(fmt::format("Failed to load tokenizer from {}: {}", search.path.string(), reason));
      return out;
    }
    search.loaded.emplace(std::move(*tok));
  }
  auto file = llm::GgufFile::open(model_path);
  if (!file) {
    const auto kind = file.error().kind == llm::LlmError::Kind::Io ? EngineError::Kind::ModelOpenFailed
                                                                   : EngineError::Kind::ModelHeaderFailed;
    out.error = EngineError::with_llm(kind, std::move(file.error()), model_path.string());
    return out;
  }
  auto model = llm::Model::load(std::move(*file));
  if (!model) {
    out.error = EngineError::with_llm(EngineError::Kind::ModelInitFailed, std::move(model.error()));
    return out;
  }
  out.llm.emplace(LoadedLlm{std::move(*model), std::move(*search.loaded)});
  return out;
}

// The node sets the compute pool's size in one place; the tensor pool follows it.
void follow_compute_threads() {
  if (const std::size_t n = common::compute_threads(); n > 0) llm::set_compute_threads(static_cast<int>(n));
}

}  // namespace

std::string model_label(const fs::path& model_path) {
  const std::string name = model_path.filename().string();
  if (name.empty() || !common::is_valid_utf8(name)) return kModelFileName;
  return name;
}

boost::asio::awaitable<std::expected<void, EngineError>> ensure_llm_loaded(EngineState& engine, fs::path model_path) {
  const std::shared_ptr<ModelSlot> slot = engine.llm;
  AsyncMutex::Guard guard = co_await slot->mutex.lock();
  if (slot->llm) co_return std::expected<void, EngineError>{};
  TokenizerSearch search = co_await on_compute(engine, [&] { return locate_tokenizer(engine, model_path); });
  if (!search.exists) search.loaded = co_await download_tokenizer(engine, search.path);
  LoadOutcome loaded = co_await on_compute(engine, [&] {
    follow_compute_threads();
    return load_model(search, model_path);
  });
  if (!loaded.llm) co_return std::unexpected(std::move(loaded.error));
  slot->llm = std::move(loaded.llm);
  fmt::print(stderr,
             "INFO tolvex_node::engine: Loaded Neural Core (Llama-3.2-1B) successfully into CPU memory cache.\n");
  co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<InferenceResult> llm_core(EngineState& engine, fs::path model_path, std::string prompt,
                                                 const InferenceSettings& settings) {
  const std::string label = model_label(model_path);
  const std::string trimmed(common::trim(prompt));
  if (auto loaded = co_await ensure_llm_loaded(engine, model_path); !loaded)
    co_return std::unexpected(std::move(loaded.error()));

  const std::shared_ptr<ModelSlot> slot = engine.llm;
  AsyncMutex::Guard guard = co_await slot->mutex.lock();
  if (!slot->llm) co_return std::unexpected(EngineError{EngineError::Kind::CoreUnavailable});
  std::optional<std::string> grounding;
  if (settings.web_search) grounding = co_await web_grounding_lookup(engine.options, trimmed);
  const ChatPrompt chat = build_chat_prompt(settings.messages, trimmed, settings.web_search, grounding);
  const std::uint64_t seed = sampler_seed(common::utc_now().time_since_epoch().count());
  co_return co_await on_compute(engine, [&] {
    follow_compute_threads();
    GenerationRequest request{&chat, label, trimmed, &settings, load_lora_delta(engine.models_dir), seed};
    LlamaTokenModel plain(slot->llm->model);
    std::unique_ptr<TokenModel> wrapped;
    if (engine.options.wrap_model) wrapped = engine.options.wrap_model(slot->llm->model);
    return generate_answer(wrapped ? *wrapped : plain, slot->llm->tokenizer, request);
  });
}

}  // namespace tolvex::engine
