/*
 * Finds and maintains the dashboard's script bundle on disk. locate_web_ui first reads entry pages
 * and takes the first "index-…js" each one names. Failing that, it takes the newest matching file
 * in the assets directories, and failing that, a fixed hash. When an update lands,
 * rewrite_entry_page swaps the bundle name inside the page, and prune_bundles deletes older
 * bundles and leftover partial downloads, judged against the rewritten page text. Partial
 * downloads carry the ".js.part-" mark from partial_download_prefix: pruning recognises it, while
 * bundle-name checks reject such names because they do not end in ".js".
 */
#include "updater/web_ui.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "common/file_io.hpp"
#include "common/unicode.hpp"

namespace tolvex::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "index-";
constexpr std::string_view kSuffix = ".js";

// The span from the "index-" at `from` to the end of the next ".js".
std::optional<std::string_view> bundle_span_at(std::string_view text, std::size_t from) {
  // The search for ".js" starts at `from`, not at the end of "index-". So an "index-a.css"
  // followed later by "x.js" yields one span covering everything in between, and callers must
  // screen such spans. When no ".js" follows `from`, the result is nullopt.
  auto end = text.find(kSuffix, from);
  if (end == std::string_view::npos) return std::nullopt;
  // The length counts through the end of ".js". For "index-ab.js" at from=0, end is 8 and the span
  // is 8+3-0 = 11 characters.
  return text.substr(from, end + kSuffix.size() - from);
}

// The bundle named by an entry page: only the page's first "index-" counts.
std::optional<WebUiLocation> bundle_of_page(const fs::path& page) {
  auto text = common::read_file(page);
  // A missing or non-UTF-8 page counts as naming no bundle, so locate_web_ui moves on to its next
  // candidate.
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  auto at = text->find(kPrefix);
  if (at == std::string::npos) return std::nullopt;
  auto name = bundle_span_at(*text, at);
  if (!name) return std::nullopt;
  std::string hash = bundle_hash(*name);
  // A span that ran into markup, for example past a closing quote into another tag, has a slash or
  // quote in its hash and is refused. The page then names nothing, since only its first "index-"
  // is tried.
  if (hash.empty() || hash.find_first_of("/\"'") != std::string::npos) return std::nullopt;
  return WebUiLocation{std::move(hash), std::string(*name)};
}

// The newest "index-*.js" entry of a directory (the first seen wins a tie).
std::optional<WebUiLocation> newest_bundle_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable directory yields nullopt rather than an error, so the caller tries the
  // next directory.
  if (ec) return std::nullopt;
  std::optional<WebUiLocation> best;
  timespec best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the scan but keeps whatever best was found so far.
    if (ec) break;
    std::string name = common::utf8_lossy(it->path().filename().native());
    // Partial downloads ("….js.part-…") do not end in ".js", so they are never chosen.
    if (name.size() < kPrefix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    struct stat st {};
    timespec t{};
    // lstat reads the entry itself, not a link's target. When it fails, the time stays zero, so
    // that entry wins only if it is the first match seen.
    if (::lstat(it->path().c_str(), &st) == 0) t = st.st_mtim;
    // Only a strictly later time replaces the best, so of two files with equal seconds and
    // nanoseconds, the one seen first stays.
    bool later = !best || t.tv_sec > best_time.tv_sec ||
                 (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
    if (later) {
      // The hash comes out empty for a file named exactly "index-.js".
      best = WebUiLocation{bundle_hash(name), name};
      best_time = t;
    }
  }
  return best;
}

}  // namespace

// The loops strip repeats: "index-index-ab.js.js" gives "ab", and "index-.js" gives an empty
// string.
std::string bundle_hash(std::string_view name) {
  while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return std::string(name);
}

WebUiLocation locate_web_ui(const fs::path& web_root) {
  // The last three candidates are relative paths, so they resolve against the process's working
  // directory. All entry pages are tried before any assets directory.
  const std::array<fs::path, 7> pages{web_root / "index.html",
                                      web_root / "app/index.html",
                                      "/var/www/tolvex/app/index.html",
                                      "/var/www/tolvex/index.html",
                                      "./apps/website/app/index.html",
                                      "./apps/website/index.html",
                                      "./apps/desktop/dist/index.html"};
  for (const auto& page : pages)
    if (auto found = bundle_of_page(page)) return *found;
  const std::array<fs::path, 4> asset_dirs{web_root / "assets", "/var/www/tolvex/assets", "./apps/website/assets",
                                           "./apps/desktop/dist/assets"};
  for (const auto& dir : asset_dirs)
    if (auto found = newest_bundle_in(dir)) return *found;
  // Reached only when no page and no directory yields a bundle. The name is built from the same
  // prefix and suffix, so bundle_hash of it gives kFallbackUiHash back.
  return WebUiLocation{kFallbackUiHash, std::string(kPrefix) + kFallbackUiHash + std::string(kSuffix)};
}

bool is_plain_bundle_name(std::string_view name) {
  // At least one character must sit between prefix and suffix: "index-a.js" (10 characters)
  // passes, while "index-.js" (9) fails.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  // Bytes 0x80 and above pass, so UTF-8 names are allowed. Only separators, quotes, control bytes
  // below 0x20 and DEL are refused.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == '"' || c == '\'' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string rewrite_entry_page(std::string_view page, std::string_view old_name, std::string_view new_name) {
  std::string_view in_use;
  // An empty old_name is skipped because find("") matches at position 0 of any page.
  if (!old_name.empty() && page.find(old_name) != std::string_view::npos) {
    in_use = old_name;
  } else {
    // A span that is not a plain name (a style sheet's "index-" running into
    // the script's ".js") would take markup with it: look further on.
    for (auto at = page.find(kPrefix); at != std::string_view::npos; at = page.find(kPrefix, at + 1)) {
      auto span = bundle_span_at(page, at);
      // If no ".js" follows this "index-", none can follow a later one either, so the search
      // stops.
      if (!span) break;
      if (is_plain_bundle_name(*span)) {
        in_use = *span;
        break;
      }
    }
  }
  std::string out;
  // With no name to replace, the page comes back byte for byte.
  if (in_use.empty()) return std::string(page);
  // Room is reserved for one replacement that grows the page; any further growth simply
  // reallocates.
  out.reserve(page.size() + new_name.size());
  std::size_t pos = 0;
  // Replacement runs left to right without overlap, each search resuming after the previous match.
  // For example, two mentions of "index-x.js" in one page both become `new_name`.
  for (auto at = page.find(in_use); at != std::string_view::npos; at = page.find(in_use, pos)) {
    out.append(page.substr(pos, at - pos));
    out.append(new_name);
    pos = at + in_use.size();
  }
  out.append(page.substr(pos));
  return out;
}

// For "index-ab.js" this gives "index-ab.js.part-". Any bundle ending in ".js", as a plain name
// does, therefore yields the ".js.part-" mark that has_partial_download_mark looks for.
std::string partial_download_prefix(std::string_view bundle) { return std::string(bundle) + ".part-"; }

bool has_partial_download_mark(std::string_view name) { return name.find(".js.part-") != std::string_view::npos; }

void prune_bundles(const fs::path& assets_dir, std::string_view keep, std::string_view page) {
  std::error_code ec;
  fs::directory_iterator it(assets_dir, ec);
  // A missing or unreadable assets directory means there is nothing to prune.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = common::utf8_lossy(it->path().filename().native());
    // The new bundle and every file the page still loads stay.
    if (!name.starts_with(kPrefix) || name == keep || page.find(name) != std::string_view::npos) continue;
    // Files starting with "index-" that are neither ".js" bundles nor partial downloads, such as
    // "index-x.css", are left alone.
    const bool stale_bundle = name.ends_with(kSuffix);
    // unlink's result is discarded: a file that cannot be removed just stays, and the scan
    // continues.
    if (stale_bundle || has_partial_download_mark(name)) (void)::unlink(it->path().c_str());
  }
}

}  // namespace tolvex::updater
