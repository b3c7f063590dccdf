// The update check with the dashboard hot update, the 30-minute loop that runs
// it, the status, the auto-update switch and the mobile release record.
//
// One check: fetch the manifest (no lock), then, on the updater's own worker
// thread (so checks run one at a time, in arrival order, and their blocking
// curl and file work never holds an I/O thread), compare the manifest's
// bundle hash with the node's; when they differ install the new bundle:
//   1. curl downloads it (--fail, https only, redirects https only) to a
//      partial name in the assets directory; only a complete, non-empty
//      download is synced and renamed to its bundle name;
//   2. index.html is rewritten to name it through a temporary file and rename;
//   3. only then are the other "index-*.js" bundles removed.
// A process killed at any point leaves index.html naming a bundle that exists:
// the old dashboard or the new one, never a mix. A check that cannot finish
// leaves index.html and the old bundle as they were, keeps current_ui_hash and
// says why in the status; a manifest whose bundle name is not a plain file
// name, whose bundle address is not the release site's, or whose name does
// not carry its hash is refused before anything on disk is touched.
//
// The settings lock is taken only to copy and to commit (with the save), so
// the status and the switch answer at once while a check downloads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "updater/manifest_chain.hpp"
#include "updater/updater_state.hpp"

namespace tolvex::updater {

// Runs one update check and returns the status it leaves. Never fails.
boost::asio::awaitable<UpdaterStatus> check_for_updates(const UpdaterState& state);

// The check's second half for a manifest already fetched (blocking; runs on
// the calling thread). check_for_updates runs it on the worker thread.
UpdaterStatus apply_manifest(const UpdaterState& state, const ManifestFetch& fetched);

// One check at once, then one every check period while the switch is on.
boost::asio::awaitable<void> update_loop(std::shared_ptr<UpdaterState> state);

// Downloads `url` to `destination` (see step 1 above). On failure nothing is
// left at the destination and the error says why.
std::expected<void, UpdaterError> curl_download(const UpdaterState& state, const std::string& url,
                                                const std::filesystem::path& destination);

// The live settings as a status (details "Version {} | UI: {}").
UpdaterStatus updater_status(const UpdaterState& state);

// Sets the switch and its status text and saves updater_config.json (a failed
// save keeps the new value in memory).
void set_auto_update(const UpdaterState& state, bool enabled);

// The built-in Android release record.
AndroidReleaseManifest mobile_release_info(const UpdaterState& state);

}  // namespace tolvex::updater
