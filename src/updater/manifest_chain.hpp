// The release manifest chain: the seed node over plain HTTP on its ports, then
// the seed host and the release site over HTTPS (curl), then the node's own
// built-in manifest. The seed answers with its built-in manifest at once. The
// request to the seed carries the relay mark, so that a node found under the
// seed's name answers with its own built-in manifest instead of asking on.
//
// Reads only fields of UpdaterState that never change; takes no lock. Every
// run asks the sources anew (nothing is cached). A source whose reply is not
// one whole manifest (not JSON, a key missing, a wrong type, trailing text,
// more than `manifest_cap` bytes) is passed over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "updater/updater_error.hpp"
#include "updater/updater_state.hpp"

namespace tolvex::updater {

// The built-in manifest: this node's dashboard as found on disk now, the
// release site's addresses. `seed_mode` picks the seed's changelog.
ReleaseManifest builtin_manifest(const UpdaterState& state, bool seed_mode);

// A manifest text read by the record rules (surrounding white space allowed).
std::expected<ReleaseManifest, UpdaterError> parse_manifest(std::string_view text);

struct ManifestFetch {
  ReleaseManifest manifest;
  // False when every source failed and the manifest is the built-in fallback.
  bool from_source = true;
  // One "<source>: <why>" line per source that failed, in the order tried.
  std::vector<std::string> failures;
};

boost::asio::awaitable<ManifestFetch> fetch_release_manifest_traced(const UpdaterState& state);

// The manifest alone, as served by GET /api/updates/manifest. Never fails.
boost::asio::awaitable<ReleaseManifest> fetch_release_manifest(const UpdaterState& state);

// Text from a release source as the status quotes it: its first 200 bytes at
// most (ending on a whole character), "..." after it when cut.
std::string remote_excerpt(std::string_view text);

// Why a curl run failed: its error text, else what ended it.
std::string describe_curl_failure(const common::ProcessResult& r, int limit_s);

// curl -s -m <limit> <url>: the trimmed output, or the trimmed error text.
boost::asio::awaitable<std::expected<std::string, UpdaterError>> curl_get_text(const UpdaterState& state,
                                                                               std::string url);

}  // namespace tolvex::updater
