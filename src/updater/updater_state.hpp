// The updater's state: its settings (updater_config.json) behind a lock, the
// dashboard directory it keeps current, the seed host it asks first and the
// node's seed flag.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tolvex::updater {

struct UpdaterConfig {
  bool enabled = true;
  std::optional<common::UtcTime> last_checked;
  std::optional<common::UtcTime> last_applied;
  std::string last_status = "Auto Update Active (Monitoring Mainnet)";
  std::string current_version = "0.1.4";
  std::string current_ui_hash = "DVwMsfuA";
  bool operator==(const UpdaterConfig&) const = default;
};
TOLVEX_JSON_RECORD(UpdaterConfig);

UpdaterConfig default_updater_config();

struct UpdaterState {
  std::filesystem::path data_dir;
  std::filesystem::path web_root;
  std::string seed_host;
  std::shared_ptr<common::Guarded<UpdaterConfig>> runtime;
  bool is_seed = false;
};

// Reads updater_config.json from `data_dir` (defaults when it is missing or
// does not read). Never fails.
std::shared_ptr<UpdaterState> load_updater_state(std::filesystem::path data_dir, std::filesystem::path web_root,
                                                 std::string seed_host, bool is_seed);

// Starts the release-check loop as a detached task on `executor` and returns at once.
void spawn_updater(std::shared_ptr<UpdaterState> state, const boost::asio::any_io_executor& executor);

}  // namespace tolvex::updater
