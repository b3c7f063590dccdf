// The dashboard's files as the updater sees them: which script bundle the
// installed dashboard uses, the rewrite of its entry page and the pruning of
// stale bundles. Plain blocking file calls on the calling thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex::updater {

// The bundle in use: its hash and its file name "index-" + hash + ".js".
struct WebUiLocation {
  std::string ui_hash;
  std::string bundle_file;
  bool operator==(const WebUiLocation&) const = default;
};

inline constexpr char kFallbackUiHash[] = "DVwMsfuA";

// The bundle named by the first readable entry page (web_root/index.html,
// web_root/app/index.html, then the fixed install locations), else the newest
// "index-*.js" of the first assets directory that has one, else the built-in
// fallback. Changes nothing on disk; never fails.
WebUiLocation locate_web_ui(const std::filesystem::path& web_root);

// "index-abc.js" -> "abc": every leading "index-" and trailing ".js" removed.
std::string bundle_hash(std::string_view name);

// A single file name "index-" + at least one character + ".js" with no "/",
// "\", quote, apostrophe or control character: safe to join to the assets
// directory and to write into the entry page.
bool is_plain_bundle_name(std::string_view name);

// The entry page with the bundle it names replaced by `new_name`: every
// occurrence of `old_name` when it occurs, else every occurrence of the first
// plain bundle name on the page; unchanged when the page names none.
std::string rewrite_entry_page(std::string_view page, std::string_view old_name, std::string_view new_name);

// Removes every "index-*.js" of `assets_dir` and leftover partial download
// other than `keep` whose name `page` (the entry page as rewritten) does not
// hold: a bundle the page still loads stays, and `keep` itself is never
// removed. Failures are skipped.
void prune_bundles(const std::filesystem::path& assets_dir, std::string_view keep, std::string_view page);

// The prefix of a partial download of `bundle` (renamed into place only when complete).
std::string partial_download_prefix(std::string_view bundle);

// Whether `name` holds what marks a partial download (".js.part-"). Such a
// name is never taken as a new bundle's, so pruning cannot mistake one for
// the other.
bool has_partial_download_mark(std::string_view name);

}  // namespace tolvex::updater
