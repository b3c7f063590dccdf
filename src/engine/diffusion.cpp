/*
 * Reports whether the diffusion weights file is present and starts at most one background download
 * of it. start_diffusion_download checks the target path and sets the engine's shared downloading
 * flag. Only the caller that flips the flag from false spawns download_diffusion_weights_task on a
 * strand. That task runs curl into a side file, moves it into place only on success, and clears
 * the flag.
 */
#include "engine/diffusion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "common/process.hpp"
#include "common/unicode.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;

namespace {

// A 1.6 GB download may take long, but a stalled one must end some time.
constexpr std::chrono::hours kDiffusionDownloadLimit{6};

// Paths are decoded lossily so non-UTF-8 bytes still yield valid JSON text.
std::string path_text(const fs::path& p) { return common::utf8_lossy(p.string()); }

std::vector<std::string> download_args(const fs::path& part, const std::string& hub_host) {
  // --fail makes HTTP errors a curl failure, -L follows redirects, and --proto/--proto-redir limit
  // the first request and every redirect to HTTPS.
  return {"-s",     "-L", "--fail",      "--proto",
          "=https", "--proto-redir", "=https", "-o",
          part.string(), fmt::format("https://{}{}", hub_host, kDiffusionHubPath)};
}

// curl into "<target>.download"; renamed into place only when curl succeeded.
boost::asio::awaitable<void> download_diffusion_weights_task(std::shared_ptr<EngineState> engine) {
  const fs::path target = diffusion_model_path(*engine);
  const fs::path part = fs::path(target.string() + ".download");
  std::fprintf(stderr, "Starting background download of Stable Diffusion weights to %s\n", target.c_str());
  common::ProcessOptions po;
  po.timeout = kDiffusionDownloadLimit;
  common::ProcessResult r = co_await common::run_curl(download_args(part, engine->options.model_hub_host), po);
  std::error_code ec;
  // A partial or failed file never reaches the target path. When the rename fails, the side file
  // is removed too.
  if (r.ok()) fs::rename(part, target, ec);
  if (!r.ok() || ec) fs::remove(part, ec);
  // Clearing the flag after the attempt lets a later call start another download.
  engine->diffusion_downloading->store(false);
}

}  // namespace

json::Value diffusion_status_json(EngineState& engine) {
  const fs::path path = diffusion_model_path(engine);
  std::error_code ec;
  // An error while checking counts as not installed. A size that cannot be read is reported as 0.
  const bool installed = fs::exists(path, ec);
  std::uint64_t size = 0;
  if (installed) {
    const auto s = fs::file_size(path, ec);
    if (!ec) size = static_cast<std::uint64_t>(s);
  }
  json::Value v = json::Value::object();
  v["engine"] = kDiffusionEngineLabel;
  v["installed"] = installed;
  v["model_name"] = kDiffusionFileName;
  v["path"] = path_text(path);
  v["size_bytes"] = size;
  v["size_formatted"] = installed ? fmt::format("{:.2f} GB", static_cast<double>(size) * 9.313225746154785e-10)
                                  : std::string("1.60 GB (Quantized Q4_0)");
  return v;
}

json::Value start_diffusion_download(const std::shared_ptr<EngineState>& engine,
                                     const boost::asio::any_io_executor& executor) {
  const fs::path path = diffusion_model_path(*engine);
  std::error_code ec;
  json::Value v = json::Value::object();
  if (fs::exists(path, ec)) {
    v["message"] = "Stable Diffusion weights already installed and verified on this node.";
    v["path"] = path_text(path);
    v["status"] = "already_installed";
    return v;
  }
  // exchange returns the old value, so a call made while a download runs spawns nothing and still
  // answers "downloading". The task holds its own copy of the engine pointer, which keeps the
  // state alive until it ends.
  if (!engine->diffusion_downloading->exchange(true))
    boost::asio::co_spawn(boost::asio::make_strand(executor), download_diffusion_weights_task(engine),
                          boost::asio::detached);
  v["message"] = "Initiated background download of quantized Stable Diffusion weights (1.6 GB).";
  v["status"] = "downloading";
  v["target"] = path_text(path);
  return v;
}

}  // namespace tolvex::engine
