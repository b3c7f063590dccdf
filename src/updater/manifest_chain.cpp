/*
 * Finds the release manifest by trying sources in a fixed order and falls back to one built in. A
 * seed node answers with its own manifest. Otherwise the seed is asked over HTTP on its ports
 * through SeedClient, then two HTTPS addresses are fetched with curl, and last the built-in
 * manifest is used. Every failed source adds a line to ManifestFetch::failures in the order tried.
 * parse_manifest, remote_excerpt and describe_curl_failure turn each reply or error into a
 * manifest or a readable reason.
 */
#include "updater/manifest_chain.hpp"

#include <fmt/format.h>

#include "common/deployment.hpp"
#include "common/http_client.hpp"
#include "common/json_codec.hpp"
#include "common/process.hpp"
#include "common/unicode.hpp"
#include "seed/seed_client.hpp"
#include "updater/web_ui.hpp"

namespace tolvex::updater {

namespace {

// The same path is asked of the seed over HTTP and appended to both HTTPS bases.
constexpr char kManifestPath[] = "/api/updates/manifest";
// A manifest may be 1 MiB; the status quotes no more of it than a person reads.
constexpr std::size_t kMaxQuoted = 200;

}  // namespace

// Example: a 250-byte text gives at most its first 200 bytes, cut back to a whole UTF-8 character,
// plus "..."; a 200-byte text comes back unchanged.
std::string remote_excerpt(std::string_view text) {
  const std::string_view head = common::utf8_prefix(text, kMaxQuoted);
  std::string out(head);
  if (head.size() < text.size()) out += "...";
  return out;
}

// Only a normal exit reaches the final return: curl's trimmed stderr if there is any, else "curl
// exited with status N".
std::string describe_curl_failure(const common::ProcessResult& r, int limit_s) {
  using O = common::ProcessResult::Outcome;
  std::string err(common::trim(common::utf8_lossy(r.err)));
  switch (r.outcome) {
    case O::SpawnFailed: return "curl error: " + r.spawn_error;
    case O::OutputTooLarge: return "reply too large";
    case O::TimedOut: return fmt::format("no answer within {} s", limit_s);
    case O::Signaled: return fmt::format("curl ended by signal {}", r.signal);
    case O::Exited: break;
  }
  return err.empty() ? fmt::format("curl exited with status {}", r.exit_code) : err;
}

// The bundle name and hash come from locate_web_ui at call time, so they describe the files on
// disk now. Every URL is built from release_base, so urls.ui_asset always equals release_base +
// "/assets/" + the bundle name, which is the form refusal in the update check requires.
ReleaseManifest builtin_manifest(const UpdaterState& state, bool seed_mode) {
  WebUiLocation located = locate_web_ui(state.web_root);
  const std::string& base = state.network.release_base;
  ReleaseManifest m;
  m.success = true;
  m.network = "tolvex-mainnet-v0.1";
  m.version = "0.1.4";
  m.release_date = "2026-10-23";
  m.ui_hash = located.ui_hash;
  m.ui_asset = located.bundle_file;
  m.binary_sha256 = deployment::kReleaseBinarySha256;
  m.changelog = seed_mode ? "Autonomous component-level updater, clean leftover file pruner, monitor console, "
                            "real-time peer telemetry."
                          : "Autonomous component-level updater.";
  m.urls.ui_asset = base + "/assets/" + located.bundle_file;
  m.urls.ui_index = base + "/app/index.html";
  m.urls.windows_binary = base + "/downloads/tolvex-node.exe";
  m.urls.windows_installer = base + "/downloads/TolvexSetup.exe";
  m.urls.linux_binary = base + "/downloads/tolvex-node-linux-x86_64.tar.gz";
  return m;
}

// The codec's error text becomes the message of a NotAManifest error.
std::expected<ReleaseManifest, UpdaterError> parse_manifest(std::string_view text) {
  auto m = json::from_text<ReleaseManifest>(common::trim(text));
  if (!m) return std::unexpected(UpdaterError{UpdaterError::Kind::NotAManifest, m.error().to_string()});
  return std::move(*m);
}

// Without --fail, an HTTP error page comes back as text and is then rejected by parse_manifest.
boost::asio::awaitable<std::expected<std::string, UpdaterError>> curl_get_text(const UpdaterState& state,
                                                                               std::string url) {
  const int limit = state.network.manifest_time_limit_s;
  common::ProcessOptions po;
  // Output past manifest_cap ends the run as OutputTooLarge, which describe_curl_failure reports
  // as "reply too large".
  po.max_output = state.network.manifest_cap;
  // Example: a limit of 10 gives curl -m 10, and the process is killed at 15 s only if curl
  // overruns its own limit.
  po.timeout = std::chrono::seconds(limit + 5);  // curl's own limit ends it first
  po.extra_env = state.network.curl_env;
  std::vector<std::string> args{"-s", "--show-error", "-m", std::to_string(limit), std::move(url)};
  auto r = co_await common::run_curl(std::move(args), std::move(po));
  if (!r.ok()) co_return std::unexpected(UpdaterError{UpdaterError::Kind::CurlFailed, describe_curl_failure(r, limit)});
  co_return std::string(common::trim(common::utf8_lossy(r.out)));
}

boost::asio::awaitable<ManifestFetch> fetch_release_manifest_traced(const UpdaterState& state) {
  ManifestFetch out;
  if (state.is_seed) {
    out.manifest = builtin_manifest(state, true);
    co_return out;
  }
  // Starts from the seed road's default limits and overrides the timeouts and the reply cap from
  // the network settings.
  common::HttpExchangeOptions kind = seed::kSeedRoads.release_manifest.limits;
  kind.connect_timeout = state.network.seed_connect_timeout;
  kind.reply_timeout = state.network.seed_reply_timeout;
  kind.reply_cap = state.network.manifest_cap;
  seed::SeedClient seed(state.seed_host, state.network.seed_ports);
  seed.own = state.own_requests;
  // A node whose seed is itself answers as it answers a node that asks it as
  // its seed: with its own manifest.
  const auto own_manifest = [&] { return builtin_manifest(state, state.is_seed); };
  if (seed.leads_back()) {
    out.manifest = own_manifest();
    co_return out;
  }
  // Built once and sent unchanged to each port tried.
  const std::string request = seed::marked_request("GET", seed.host, kManifestPath, std::nullopt);
  using Attempt = boost::asio::awaitable<std::expected<ReleaseManifest, seed::PortMiss>>;
  // Each port's failure is recorded in out.failures before its miss is returned. The first port
  // that yields a parsed manifest ends the road.
  auto from_seed = co_await seed.take_road(seed::PortRule::AnyMiss, [&](std::uint16_t port) -> Attempt {
    const std::string source = fmt::format("seed {}:{}", seed.host, port);
    auto raw = co_await seed.exchange(port, request, kind);
    if (!raw) {
      out.failures.push_back(fmt::format("{}: {}", source, common::to_string(raw.error())));
      co_return std::unexpected(seed::PortMiss(raw.error()));
    }
    // A reply without a blank line between headers and body counts as a miss for that port.
    auto reply = common::split_http_reply(*raw);
    if (!reply) {
      out.failures.push_back(source + ": no blank line in the reply");
      co_return std::unexpected(seed::PortMiss());
    }
    auto m = parse_manifest(reply->body);
    if (!m) {
      out.failures.push_back(fmt::format("{}: not a manifest ({})", source, remote_excerpt(m.error().message())));
      co_return std::unexpected(seed::PortMiss());
    }
    co_return std::move(*m);
  });
  if (from_seed) {
    out.manifest = std::move(*from_seed);
    co_return out;
  }
  // Every port led back: this node is its own seed.
  if (from_seed.error() == seed::RoadMiss::ThisNode) {
    out.manifest = own_manifest();
    co_return out;
  }
  // Tried in order: the seed host over HTTPS, then the release site. The first text that parses
  // wins.
  const std::vector<std::string> urls{"https://" + state.seed_host + kManifestPath,
                                      state.network.release_base + kManifestPath};
  for (const std::string& url : urls) {
    auto text = co_await curl_get_text(state, url);
    if (!text) {
      out.failures.push_back(fmt::format("{}: {}", url, text.error().message()));
      continue;
    }
    auto m = parse_manifest(*text);
    if (!m) {
      out.failures.push_back(fmt::format("{}: not a manifest ({})", url, remote_excerpt(m.error().message())));
      continue;
    }
    out.manifest = std::move(*m);
    co_return out;
  }
  // Reached only when every source failed. The seed changelog is never used here, and
  // from_source=false tells the check to report the failure instead of "up to date".
  out.manifest = builtin_manifest(state, false);
  out.from_source = false;
  co_return out;
}

// Drops the failure lines and keeps only the manifest.
boost::asio::awaitable<ReleaseManifest> fetch_release_manifest(const UpdaterState& state) {
  auto fetched = co_await fetch_release_manifest_traced(state);
  co_return std::move(fetched.manifest);
}

}  // namespace tolvex::updater
