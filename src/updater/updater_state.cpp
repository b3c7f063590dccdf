/*
 * Binds the updater's records to their JSON field names and builds the updater's shared state. At
 * start, load_updater_state reads the saved settings and lets the dashboard bundle actually found
 * on disk override the recorded UI hash. It then wraps the settings in a Guarded lock that every
 * later reader and writer goes through. save_updater_config writes the same file back whole; its
 * caller holds that lock, so the file and the in-memory value change together. The release base
 * URL comes from the deployment's release host unless a caller passes its own network settings.
 */
#include "updater/updater_state.hpp"

#include "common/deployment.hpp"
#include "common/file_io.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"
#include "updater/update_check.hpp"
#include "updater/web_ui.hpp"

namespace tolvex::updater {

using json::field;

TOLVEX_JSON_RECORD_IMPL(UpdaterConfig, "UpdaterConfig", field("enabled", &UpdaterConfig::enabled),
                        field("last_checked", &UpdaterConfig::last_checked),
                        field("last_applied", &UpdaterConfig::last_applied),
                        field("last_status", &UpdaterConfig::last_status),
                        field("current_version", &UpdaterConfig::current_version),
                        field("current_ui_hash", &UpdaterConfig::current_ui_hash))

TOLVEX_JSON_RECORD_IMPL(ManifestUrls, "ManifestUrls", field("ui_asset", &ManifestUrls::ui_asset),
                        field("ui_index", &ManifestUrls::ui_index),
                        field("windows_binary", &ManifestUrls::windows_binary),
                        field("windows_installer", &ManifestUrls::windows_installer),
                        field("linux_binary", &ManifestUrls::linux_binary))

TOLVEX_JSON_RECORD_IMPL(ReleaseManifest, "ReleaseManifest", field("success", &ReleaseManifest::success),
                        field("network", &ReleaseManifest::network), field("version", &ReleaseManifest::version),
                        field("release_date", &ReleaseManifest::release_date),
                        field("ui_hash", &ReleaseManifest::ui_hash), field("ui_asset", &ReleaseManifest::ui_asset),
                        field("binary_sha256", &ReleaseManifest::binary_sha256),
                        field("changelog", &ReleaseManifest::changelog), field("urls", &ReleaseManifest::urls))

TOLVEX_JSON_RECORD_IMPL(UpdaterStatus, "UpdaterStatus", field("success", &UpdaterStatus::success),
                        field("enabled", &UpdaterStatus::enabled),
                        field("current_version", &UpdaterStatus::current_version),
                        field("latest_version", &UpdaterStatus::latest_version),
                        field("current_ui_hash", &UpdaterStatus::current_ui_hash),
                        field("latest_ui_hash", &UpdaterStatus::latest_ui_hash),
                        field("status", &UpdaterStatus::status), field("last_checked", &UpdaterStatus::last_checked),
                        field("last_applied", &UpdaterStatus::last_applied),
                        field("details", &UpdaterStatus::details))

TOLVEX_JSON_RECORD_IMPL(AndroidReleaseUrls, "AndroidReleaseUrls", field("apk", &AndroidReleaseUrls::apk),
                        field("web_lite", &AndroidReleaseUrls::web_lite))

TOLVEX_JSON_RECORD_IMPL(AndroidReleaseManifest, "AndroidReleaseManifest",
                        field("success", &AndroidReleaseManifest::success),
                        field("platform", &AndroidReleaseManifest::platform),
                        field("network", &AndroidReleaseManifest::network),
                        field("version_name", &AndroidReleaseManifest::version_name),
                        field("version_code", &AndroidReleaseManifest::version_code),
                        field("release_date", &AndroidReleaseManifest::release_date),
                        field("apk_url", &AndroidReleaseManifest::apk_url),
                        field("apk_sha256", &AndroidReleaseManifest::apk_sha256),
                        field("min_sdk", &AndroidReleaseManifest::min_sdk),
                        field("target_sdk", &AndroidReleaseManifest::target_sdk),
                        field("mandatory", &AndroidReleaseManifest::mandatory),
                        field("changelog", &AndroidReleaseManifest::changelog),
                        field("urls", &AndroidReleaseManifest::urls))

UpdaterConfig default_updater_config() { return UpdaterConfig{}; }

UpdaterNetwork default_updater_network() {
  UpdaterNetwork n;
  // Only the scheme and host are set here. Every other member keeps its in-class default, for
  // example the check_period of 1800000 ms, which is 30 minutes.
  n.release_base = std::string("https://") + deployment::kReleaseHost;
  return n;
}

// All path, host and network arguments are taken by value and moved into the state, so the
// caller's copies are left untouched.
std::shared_ptr<UpdaterState> load_updater_state(std::filesystem::path data_dir, std::filesystem::path web_root,
                                                 std::string seed_host, bool is_seed, UpdaterNetwork network,
                                                 std::shared_ptr<common::ThreadPool> worker) {
  UpdaterConfig config = default_updater_config();
  // A missing or non-UTF-8 file leaves the defaults in place, and the UTF-8 check runs before the
  // JSON reader ever sees the text.
  if (auto text = common::read_file(data_dir / "updater_config.json"); text && common::is_valid_utf8(*text)) {
    // A file the reader rejects is ignored as a whole and the defaults stay.
    if (auto read = json::from_text<UpdaterConfig>(*text)) config = std::move(*read);
  }
  // The bundle really installed wins over the saved hash, but only in memory. Nothing is written
  // here, so the file keeps its old value until the next save. An empty hash leaves the saved
  // value; this happens, for example, when an assets directory's newest match is "index-.js",
  // which strips to nothing.
  if (auto located = locate_web_ui(web_root); !located.ui_hash.empty()) config.current_ui_hash = located.ui_hash;
  auto state = std::make_shared<UpdaterState>();
  state->data_dir = std::move(data_dir);
  state->web_root = std::move(web_root);
  state->seed_host = std::move(seed_host);
  // All later access to the settings goes through this Guarded value. Sharing it by pointer lets
  // every holder of the pointer reach the same locked config.
  state->runtime = std::make_shared<common::Guarded<UpdaterConfig>>(std::move(config));
  state->is_seed = is_seed;
  state->network = std::move(network);
  state->worker = std::move(worker);
  return state;
}

std::expected<void, std::error_code> save_updater_config(const UpdaterState& state, const UpdaterConfig& config) {
  // Writes to the same file name that load_updater_state reads, through write_file_atomic with
  // mode 0644. The error code is passed back unchanged for the caller to report.
  return common::write_file_atomic(state.data_dir / "updater_config.json", json::to_text(config, true), 0644);
}

}  // namespace tolvex::updater
