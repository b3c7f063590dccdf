/*
 * Runs the update check, its periodic loop and the switch and status that read or change the
 * updater settings. check_for_updates fetches the manifest, then hands it to apply_manifest on the
 * updater's worker executor. There, refusal screens the bundle name and address before
 * install_bundle downloads through curl_download, rewrites index.html and prunes old bundles. The
 * settings are copied before the disk work and written back in one locked step, which also saves
 * them to disk. update_loop repeats the check on an interval whenever the switch is on.
 */
#include "updater/update_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/file_io.hpp"
#include "common/hand_off.hpp"
#include "common/interval.hpp"
#include "common/ids.hpp"
#include "common/posix_fd.hpp"
#include "common/process.hpp"
#include "common/thread_pool.hpp"
#include "common/unicode.hpp"
#include "updater/web_ui.hpp"

namespace tolvex::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kUpToDateDetails[] = "All components verified with Mainnet. Zero changes required.";

// stat follows links, so a link to a missing file counts as absent.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Example: {"a","b"} with "; " gives "a; b"; an empty list gives "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Why a manifest's dashboard bundle is not taken, before anything is touched.
// The manifest's texts are quoted in part (remote_excerpt).
std::optional<std::string> refusal(const UpdaterState& state, const ReleaseManifest& m) {
  // Example: ui_hash "abc" requires ui_asset "index-abc.js" and urls.ui_asset release_base +
  // "/assets/index-abc.js". The checks run in order, and the first failure is the reason given.
  const std::string asset = remote_excerpt(m.ui_asset);
  if (!is_plain_bundle_name(m.ui_asset)) return fmt::format("bundle name \"{}\" is not a plain file name", asset);
  if (m.ui_asset != "index-" + m.ui_hash + ".js")
    return fmt::format("bundle name \"{}\" does not carry the hash {}", asset, remote_excerpt(m.ui_hash));
  // A bundle named like a partial download could be taken for one.
  if (has_partial_download_mark(m.ui_asset))
    return fmt::format("bundle name \"{}\" has the form of a partial download", asset);
  const std::string expected = state.network.release_base + "/assets/" + m.ui_asset;
  if (m.urls.ui_asset != expected)
    return fmt::format("bundle address \"{}\" is not the release site's {}", remote_excerpt(m.urls.ui_asset),
                       remote_excerpt(expected));
  return std::nullopt;
}

// Download (when missing), entry page, prune: in that order.
std::expected<void, UpdaterError> install_bundle(const UpdaterState& state, const ReleaseManifest& m,
                                                 const std::string& old_hash) {
  const fs::path assets = state.web_root / "assets";
  std::error_code ec;
  fs::create_directories(assets, ec);
  const fs::path bundle = assets / m.ui_asset;
  // A bundle already present, for instance from an earlier check that stopped after its download,
  // is reused without downloading again.
  if (!exists_following_links(bundle)) {
    if (auto got = curl_download(state, m.urls.ui_asset, bundle); !got) return std::unexpected(got.error());
  }
  if (!exists_following_links(bundle)) return std::unexpected(UpdaterError{UpdaterError::Kind::BundleMissing, {}});

  const fs::path entry = state.web_root / "index.html";
  auto page = common::read_file(entry);
  if (!page) return std::unexpected(UpdaterError{UpdaterError::Kind::EntryUnreadable, page.error().message()});
  if (!common::is_valid_utf8(*page)) return std::unexpected(UpdaterError{UpdaterError::Kind::EntryNotUtf8, {}});
  // Only the old bundle's name, built from the hash the settings hold, is replaced by the new one.
  const std::string text = rewrite_entry_page(*page, "index-" + old_hash + ".js", m.ui_asset);
  unsigned mode = 0644;
  // The rewritten page keeps the existing permission bits; 0644 is used only when stat fails.
  if (struct stat st {}; ::stat(entry.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto w = common::write_file_atomic(entry, text, mode); !w)
    return std::unexpected(UpdaterError{UpdaterError::Kind::EntryUnwritable, w.error().message()});
  // Runs after the new page is in place, so index.html never names a removed bundle.
  prune_bundles(assets, m.ui_asset, text);
  return {};
}

// Latest version and hash start equal to the current ones; apply_manifest overwrites them with the
// manifest's values.
UpdaterStatus status_of(const UpdaterConfig& c) {
  UpdaterStatus s;
  s.success = true;
  s.enabled = c.enabled;
  s.current_version = c.current_version;
  s.latest_version = c.current_version;
  s.current_ui_hash = c.current_ui_hash;
  s.latest_ui_hash = c.current_ui_hash;
  s.status = c.last_status;
  s.last_checked = c.last_checked;
  s.last_applied = c.last_applied;
  s.details = fmt::format("Version {} | UI: {}", c.current_version, c.current_ui_hash);
  return s;
}

}  // namespace

std::expected<void, UpdaterError> curl_download(const UpdaterState& state, const std::string& url,
                                                const fs::path& destination) {
  // The partial file sits in the destination directory, so the rename below stays within one
  // filesystem. The 12 random characters keep separate attempts from sharing a name.
  const fs::path partial = destination.parent_path() / (partial_download_prefix(destination.filename().native()) +
                                                        common::uuid_v4_simple().substr(0, 12));
  const int limit = state.network.download_time_limit_s;
  common::ProcessOptions po;
  // curl's -m limit normally ends the run; the process timeout is a backstop 10 s later.
  po.timeout = std::chrono::seconds(limit + 10);  // curl's own limit ends it first
  po.extra_env = state.network.curl_env;
  auto r = common::run_curl_blocking({"-s", "--show-error", "-L", "--fail", "--proto", "=https", "--proto-redir",
                                      "=https", "-m", std::to_string(limit), "-o",
                                      common::utf8_lossy(partial.native()), url},
                                     std::move(po));
  // Every failure path after curl runs removes the partial file, so nothing half-written keeps the
  // bundle's name.
  auto discard = [&](UpdaterError::Kind kind, std::string detail = {}) -> std::expected<void, UpdaterError> {
    (void)::unlink(partial.c_str());
    return std::unexpected(UpdaterError{kind, std::move(detail)});
  };
  if (r.outcome == common::ProcessResult::Outcome::SpawnFailed)
    return discard(UpdaterError::Kind::CurlSpawnFailed, r.spawn_error);
  if (!r.ok()) return discard(UpdaterError::Kind::CurlFailed, describe_curl_failure(r, limit));
  common::UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return discard(UpdaterError::Kind::NoDownloadedFile);
  if (st.st_size == 0) return discard(UpdaterError::Kind::EmptyDownload);
  // The data is synced before the rename, so the bundle name never appears over unsynced content.
  if (::fsync(fd.get()) != 0) return discard(UpdaterError::Kind::SyncFailed, std::strerror(errno));
  fd.close();
  if (::rename(partial.c_str(), destination.c_str()) != 0)
    return discard(UpdaterError::Kind::MoveFailed, std::strerror(errno));
  // Syncing the directory persists the rename itself; a failure here is ignored and the download
  // still counts.
  common::UniqueFd dir(::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

UpdaterStatus apply_manifest(const UpdaterState& state, const ManifestFetch& fetched) {
  const ReleaseManifest& m = fetched.manifest;
  // Copied so the blocking install below runs without the settings lock.
  const UpdaterConfig before = state.runtime->copy();
  const common::UtcTime checked = common::utc_now();
  std::string change;
  std::string failure;
  // An empty hash, or one equal to the current one, means no install is attempted.
  if (!m.ui_hash.empty() && m.ui_hash != before.current_ui_hash) {
    if (auto why = refusal(state, m)) {
      failure = "Web UI update refused: " + *why;
    } else if (auto installed = install_bundle(state, m, before.current_ui_hash); !installed) {
      failure = fmt::format("Web UI update to {} failed: {}", remote_excerpt(m.ui_hash), installed.error().message());
    } else {
      change = "Web UI Hot-Updated to " + m.ui_hash;
    }
  }
  // Only checks change the hash and the times, and they run one at a time:
  // what was copied above is still what the settings hold.
  return state.runtime->with([&](UpdaterConfig& c) {
    std::string details;
    c.last_checked = checked;
    // Precedence: a completed install, then an install failure, then no source answering, then up
    // to date. Example: every source fails and the built-in hash matches the current one, so the
    // status is "Release check failed" with the joined failure lines as details.
    if (!change.empty()) {
      c.current_ui_hash = m.ui_hash;
      c.last_applied = common::utc_now();
      c.last_status = change;
      details = change;
    } else if (!failure.empty()) {
      c.last_status = failure;
      details = failure;
    } else if (!fetched.from_source) {
      c.last_status = "Release check failed: no release source answered";
      details = join(fetched.failures, "; ");
    } else {
      c.last_status = fmt::format("Up to date with Mainnet (v{})", c.current_version);
      details = kUpToDateDetails;
    }
    (void)save_updater_config(state, c);
    UpdaterStatus s = status_of(c);
    s.latest_version = m.version;
    s.latest_ui_hash = m.ui_hash;
    s.details = std::move(details);
    return s;
  });
}

namespace {
// The fetch is held by shared_ptr so it lives in the coroutine frame while the work moves to the
// worker executor.
asio::awaitable<UpdaterStatus> apply_on_worker(const UpdaterState* state, std::shared_ptr<const ManifestFetch> f) {
  co_return apply_manifest(*state, *f);
}
}  // namespace

asio::awaitable<UpdaterStatus> check_for_updates(const UpdaterState& state) {
  auto fetched = std::make_shared<const ManifestFetch>(co_await fetch_release_manifest_traced(state));
  // One worker thread: checks queue up and run one after the other.
  if (!state.worker) co_return co_await apply_on_worker(&state, std::move(fetched));
  co_return co_await common::run_on(state.worker->executor(), apply_on_worker(&state, std::move(fetched)));
}

asio::awaitable<void> update_loop(std::shared_ptr<UpdaterState> state) {
  common::Interval interval(co_await asio::this_coro::executor, state->network.check_period);
  for (;;) {
    co_await interval.tick();
    // The switch is read again on each tick, so pausing takes effect at the next tick without
    // stopping the loop.
    if (!state->runtime->copy().enabled) continue;
    // Failures are handled by guarded_round under this label, so one bad round does not end the
    // loop; the status returned by the check is discarded.
    co_await common::guarded_round("update check failed", [&]() -> asio::awaitable<void> {
      (void)co_await check_for_updates(*state);
    });
  }
}

void spawn_updater(std::shared_ptr<UpdaterState> state, const asio::any_io_executor& executor) {
  // Detached: nothing awaits the loop, which runs for as long as the executor does.
  asio::co_spawn(executor, update_loop(std::move(state)), asio::detached);
}

UpdaterStatus updater_status(const UpdaterState& state) { return status_of(state.runtime->copy()); }

void set_auto_update(const UpdaterState& state, bool enabled) {
  // The status text is set and the settings saved inside the same lock as the switch.
  state.runtime->with([&](UpdaterConfig& c) {
    c.enabled = enabled;
    c.last_status = enabled ? "Auto Update Enabled (Monitoring Mainnet)" : "Auto Update Paused (Manual Only)";
    (void)save_updater_config(state, c);
  });
}

AndroidReleaseManifest mobile_release_info(const UpdaterState& state) {
  const std::string apk = state.network.release_base + "/downloads/TolvexNode.apk";
  AndroidReleaseManifest m;
  m.success = true;
  m.platform = "android";
  m.network = "tolvex-mainnet-v0.1";
  m.version_name = "0.1.4";
  m.version_code = 14;
  m.release_date = "2026-10-24";
  m.apk_url = apk;
  m.apk_sha256 = common::sha256_hex("");
  m.min_sdk = 26;
  m.target_sdk = 34;
  m.mandatory = false;
  m.changelog = "Native Android Mobile Node with multi-source model sync, foreground service, and battery safety "
                "watchdog.";
  // The same APK address fills both URL fields.
  m.urls = AndroidReleaseUrls{apk, apk};
  return m;
}

}  // namespace tolvex::updater
