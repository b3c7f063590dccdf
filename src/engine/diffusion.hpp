// The quantized diffusion weight file: whether this node has it, and its
// download from the model hub in the background. The weights are only stored;
// nothing loads them (image replies only name them in their label).
//
// One download runs at a time per engine; curl writes to a temporary name in
// the models directory that is renamed into place only when curl succeeded,
// so the file counts as installed only once it is whole.
#pragma once

#include "common/json.hpp"
#include "engine/engine_state.hpp"

namespace tolvex::engine {

inline constexpr char kDiffusionHubPath[] =
    "/second-state/stable-diffusion-v1-5-GGUF/resolve/main/stable-diffusion-v1-5-pruned-emaonly-Q4_0.gguf";
// The label of the engine that would run the weights (33 characters).
inline constexpr char kDiffusionEngineLabel[] = "Tolvex Latent Diffusion Engine v1";

// "engine", "installed", "model_name", "path", "size_bytes", "size_formatted".
json::Value diffusion_status_json(EngineState& engine);

// "already_installed" with "path" when the file is there; otherwise starts the
// background download (unless one is running already) on `executor` and
// answers "downloading" with "target". Never fails, never waits.
json::Value start_diffusion_download(const std::shared_ptr<EngineState>& engine,
                                     const boost::asio::any_io_executor& executor);

}  // namespace tolvex::engine
