// UpdaterError: the one error type of the updater's fallible steps.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex::updater {

struct UpdaterError {
  enum class Kind : std::uint8_t {
    CurlFailed,       // detail: describe_curl_failure's text
    CurlSpawnFailed,  // a download's curl could not be started; detail: why
    NotAManifest,     // detail: the JSON reader's text
    NoDownloadedFile,
    EmptyDownload,
    SyncFailed,  // detail: the system's text
    MoveFailed,  // detail: the system's text
    BundleMissing,
    EntryUnreadable,  // detail: the system's text
    EntryNotUtf8,
    EntryUnwritable,  // detail: the system's text
  };
  Kind kind = Kind::CurlFailed;
  std::string detail;
  // "{detail}" (CurlFailed, NotAManifest) / "curl download error: {detail}" / "curl left no file" /
  // "the downloaded bundle is empty" / "cannot sync the bundle ({detail})" /
  // "cannot move the bundle into place ({detail})" / "the bundle is not in the assets directory" /
  // "cannot read index.html ({detail})" / "index.html is not UTF-8 text" / "cannot write index.html ({detail})".
  std::string message() const;
};

}  // namespace tolvex::updater
