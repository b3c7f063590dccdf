// The updater's state: its settings (updater_config.json) behind a lock, the
// dashboard directory it keeps current, the seed host it asks first, the
// node's seed flag, and the release records it reads and serves.
//
// Locking: `runtime` is held only for short copies and changes (and the save
// of updater_config.json, so two saves never overlap). Update checks are
// serialised by the updater's own worker thread (update_check.hpp), not by
// this lock, so a status request never waits for a download.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "seed/seed_roads.hpp"

namespace tolvex::seed {
class OwnRequests;
}
namespace tolvex::common {
class ThreadPool;
}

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

// Where a release's files are published.
struct ManifestUrls {
  std::string ui_asset;
  std::string ui_index;
  std::string windows_binary;
  std::string windows_installer;
  std::string linux_binary;
  bool operator==(const ManifestUrls&) const = default;
};
TOLVEX_JSON_RECORD(ManifestUrls);

// A release as the seed and the release site serve it. Read with every field
// required; no field is checked beyond its JSON type.
struct ReleaseManifest {
  bool success = true;
  std::string network;
  std::string version;
  std::string release_date;
  std::string ui_hash;   // content hash of the dashboard bundle; empty: no dashboard update offered
  std::string ui_asset;  // "index-" + ui_hash + ".js"
  std::string binary_sha256;
  std::string changelog;
  ManifestUrls urls;
  bool operator==(const ReleaseManifest&) const = default;
};
TOLVEX_JSON_RECORD(ReleaseManifest);

// What the updater tells the user.
struct UpdaterStatus {
  bool success = true;
  bool enabled = true;
  std::string current_version;
  std::string latest_version;
  std::string current_ui_hash;
  std::string latest_ui_hash;
  std::string status;
  std::optional<common::UtcTime> last_checked;
  std::optional<common::UtcTime> last_applied;
  std::string details;
};
TOLVEX_JSON_RECORD(UpdaterStatus);

struct AndroidReleaseUrls {
  std::string apk;
  std::string web_lite;
};
TOLVEX_JSON_RECORD(AndroidReleaseUrls);

struct AndroidReleaseManifest {
  bool success = true;
  std::string platform;
  std::string network;
  std::string version_name;
  std::uint32_t version_code = 0;
  std::string release_date;
  std::string apk_url;
  std::string apk_sha256;
  std::uint32_t min_sdk = 0;
  std::uint32_t target_sdk = 0;
  bool mandatory = false;
  std::string changelog;
  AndroidReleaseUrls urls;
};
TOLVEX_JSON_RECORD(AndroidReleaseManifest);

// Where the updater looks and how long it waits. A node takes the defaults
// (the release host of the deployment build); tests point them at loopback.
struct UpdaterNetwork {
  std::string release_base;  // "https://" + the release host
  // The seed's ports (the node copies its own in) and the time-outs and cap
  // of the release-manifest road; a longer manifest reply, from the seed or
  // from curl, counts as failed.
  std::vector<std::uint16_t> seed_ports = seed::kSeedRoads.release_manifest.port_list();
  std::chrono::milliseconds seed_connect_timeout = seed::kSeedRoads.release_manifest.limits.connect_timeout;
  std::chrono::milliseconds seed_reply_timeout = seed::kSeedRoads.release_manifest.limits.reply_timeout;
  std::size_t manifest_cap = seed::kSeedRoads.release_manifest.limits.reply_cap;
  int manifest_time_limit_s = 10;  // curl's own limit
  int download_time_limit_s = 30;  // curl's own limit
  std::chrono::milliseconds check_period{1800000};
  std::vector<std::pair<std::string, std::string>> curl_env;  // added to curl's environment
};
UpdaterNetwork default_updater_network();

struct UpdaterState {
  std::filesystem::path data_dir;
  std::filesystem::path web_root;  // the dashboard directory the server serves
  std::string seed_host;
  std::shared_ptr<common::Guarded<UpdaterConfig>> runtime;
  bool is_seed = false;
  UpdaterNetwork network;
  // The node's own requests (none in tests that build the updater alone):
  // the manifest request to the seed carries an id, and a node whose seed is
  // itself asks no one for the manifest, answering as a seed.
  std::shared_ptr<seed::OwnRequests> own_requests;
  // The updater's one worker thread, made at start: update checks run there
  // one at a time. Null in a state built alone (tests): checks then run on
  // the caller's executor.
  std::shared_ptr<common::ThreadPool> worker;
};

// Reads updater_config.json from `data_dir` (defaults when it is missing or
// does not read), then takes the hash of the dashboard bundle found under
// `web_root` when one is found. Writes nothing. Never fails.
std::shared_ptr<UpdaterState> load_updater_state(std::filesystem::path data_dir, std::filesystem::path web_root,
                                                 std::string seed_host, bool is_seed,
                                                 UpdaterNetwork network = default_updater_network(),
                                                 std::shared_ptr<common::ThreadPool> worker = nullptr);

// Replaces updater_config.json (temporary file and rename). The caller holds
// the runtime lock and passes the locked value.
std::expected<void, std::error_code> save_updater_config(const UpdaterState& state, const UpdaterConfig& config);

// Starts the release-check loop as a detached task on `executor` and returns at once.
void spawn_updater(std::shared_ptr<UpdaterState> state, const boost::asio::any_io_executor& executor);

}  // namespace tolvex::updater
