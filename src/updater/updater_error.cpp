/*
 * Turns an UpdaterError into the text shown to a user. The two kinds whose detail is already a
 * full message return it unchanged, while the other kinds either wrap the detail in fixed wording
 * or ignore it.
 */
#include "updater/updater_error.hpp"

namespace tolvex::updater {

std::string UpdaterError::message() const {
  switch (kind) {
    case Kind::CurlFailed:
    case Kind::NotAManifest: return detail;
    case Kind::CurlSpawnFailed: return "curl download error: " + detail;
    case Kind::NoDownloadedFile: return "curl left no file";
    case Kind::EmptyDownload: return "the downloaded bundle is empty";
    case Kind::SyncFailed: return "cannot sync the bundle (" + detail + ")";
    case Kind::MoveFailed: return "cannot move the bundle into place (" + detail + ")";
    case Kind::BundleMissing: return "the bundle is not in the assets directory";
    case Kind::EntryUnreadable: return "cannot read index.html (" + detail + ")";
    case Kind::EntryNotUtf8: return "index.html is not UTF-8 text";
    case Kind::EntryUnwritable: return "cannot write index.html (" + detail + ")";
  }
  // Every enumerator returns inside the switch, so this line is reached only for a kind value
  // outside the enum's list; the detail is then the only text left.
  return detail;
}

}  // namespace tolvex::updater
