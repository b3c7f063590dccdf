#include "updater/updater_state.hpp"

#include "common/file_io.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"

namespace tolvex::updater {

using json::field;

TOLVEX_JSON_RECORD_IMPL(UpdaterConfig, "UpdaterConfig", field("enabled", &UpdaterConfig::enabled),
                        field("last_checked", &UpdaterConfig::last_checked),
                        field("last_applied", &UpdaterConfig::last_applied),
                        field("last_status", &UpdaterConfig::last_status),
                        field("current_version", &UpdaterConfig::current_version),
                        field("current_ui_hash", &UpdaterConfig::current_ui_hash))

UpdaterConfig default_updater_config() { return UpdaterConfig{}; }

std::shared_ptr<UpdaterState> load_updater_state(std::filesystem::path data_dir, std::filesystem::path web_root,
                                                 std::string seed_host, bool is_seed) {
  UpdaterConfig config = default_updater_config();
  if (auto text = common::read_file(data_dir / "updater_config.json"); text && common::is_valid_utf8(*text)) {
    if (auto read = json::from_text<UpdaterConfig>(*text)) config = std::move(*read);
  }
  auto state = std::make_shared<UpdaterState>();
  state->data_dir = std::move(data_dir);
  state->web_root = std::move(web_root);
  state->seed_host = std::move(seed_host);
  state->runtime = std::make_shared<common::Guarded<UpdaterConfig>>(std::move(config));
  state->is_seed = is_seed;
  return state;
}

void spawn_updater(std::shared_ptr<UpdaterState> state, const boost::asio::any_io_executor& executor) {
  // The release check is not there yet; nothing to run.
  (void)state;
  (void)executor;
}

}  // namespace tolvex::updater
