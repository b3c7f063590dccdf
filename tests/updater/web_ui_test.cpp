/*
 * Tests the web UI helpers behind a dashboard update. These cover locating the current bundle and
 * its hash from the entry page or the assets directory, accepting only plain bundle names,
 * rewriting the entry page to a new bundle, and pruning stale bundles once the page names the new
 * one. Each table case builds its files in its own TempDir, so no case sees another's files. Cases
 * carry a name that is printed on failure.
 */
#include "updater/web_ui.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/temp_dir.hpp"

namespace tolvex::updater {
namespace {

namespace fs = std::filesystem;

// Sets both the access and modification times to the given epoch seconds, so that the
// newest-bundle choice in locate_web_ui can be steered. With AT_SYMLINK_NOFOLLOW a link itself is
// changed, not its target. The return value is ignored.
void set_mtime(const fs::path& p, long seconds) {
  timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

TEST(LocateWebUi, EntryPageThenAssetsThenFallback) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative to web_root
    std::map<std::string, long> mtimes;
    WebUiLocation expected;
  };
  // The cases trace the search order. The entry page's bundle reference comes first. If the page's
  // first index- reference is a style sheet, app/index.html is used instead. If the page gives an
  // empty hash, the assets directory's index-*.js with the latest mtime decides. With nothing
  // found anywhere, the default hash is used. In the stripping case, "index-index-abc.js.js" gives
  // the name "index-index-abc.js", cut at the first ".js", and the hash "abc", with every leading
  // "index-" removed.
  const Case cases[] = {
      {"entry page names the bundle",
       {{"index.html", "<script src=\"/assets/index-abc.js\"></script>"}, {"assets/index-zzz.js", "x"}},
       {},
       {"abc", "index-abc.js"}},
      {"repeated prefix and suffix are stripped",
       {{"index.html", "src=index-index-abc.js.js"}},
       {},
       {"abc", "index-index-abc.js"}},
      {"style sheet first: page passed over, app page used",
       {{"index.html", "<link href=\"/assets/index-XYZ.css\"><script src=\"/assets/index-abc.js\">"},
        {"app/index.html", "<script src=\"index-app1.js\">"}},
       {},
       {"app1", "index-app1.js"}},
      {"empty hash on the page: assets directory decides",
       {{"index.html", "index-.js"}, {"assets/index-old.js", ""}, {"assets/index-new.js", ""}},
       {{"assets/index-old.js", 1000}, {"assets/index-new.js", 2000}},
       {"new", "index-new.js"}},
      {"an equal time keeps the first seen; only index-*.js counts",
       {{"assets/index-a.css", ""}, {"assets/main.js", ""}, {"assets/index-only.js", ""}},
       {{"assets/index-only.js", 5}},
       {"only", "index-only.js"}},
      {"a bundle named index-.js gives an empty hash", {{"assets/index-.js", ""}}, {}, {"", "index-.js"}},
      {"nothing anywhere", {}, {}, {"DVwMsfuA", "index-DVwMsfuA.js"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& [rel, text] : c.files) testing::put(dir.path, rel, text);
    // Times are applied after all files are written, because writing a file would reset its
    // modification time.
    for (const auto& [rel, t] : c.mtimes) set_mtime(dir.path / rel, t);
    EXPECT_EQ(locate_web_ui(dir.path), c.expected) << c.name;
  }
}

TEST(BundleName, PlainNamesOnly) {
  // Accepted names start with "index-", end with ".js" and have a non-empty middle. Dots, dashes
  // and underscores may appear inside it. A "..", a backslash, a quote or a newline rejects the
  // name, as does another prefix or extension.
  const std::pair<const char*, bool> cases[] = {
      {"index-abc.js", true},     {"index-a.b-c_d.js", true}, {"index-.js", false},       {"index-../x.js", false},
      {"index-a\\b.js", false},   {"index-a\"b.js", false},   {"index-a'b.js", false},    {"main-abc.js", false},
      {"index-abc.css", false},   {"index-a\nb.js", false},   {"", false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_bundle_name(name), plain) << name;
  // The explicit length 12 keeps the embedded NUL in the string; built from a plain const char*,
  // it would stop at "index-a".
  EXPECT_FALSE(is_plain_bundle_name(std::string("index-a\0b.js", 12)));
}

TEST(EntryPage, RewriteNamesTheNewBundle) {
  struct Case {
    const char* name;
    std::string page, old_name, expected;
  };
  // Every occurrence of the old name is replaced. When the page names a different script bundle,
  // that one is replaced instead, and an index-*.css reference is left alone. A page with no
  // bundle comes back unchanged.
  const Case cases[] = {
      {"old name twice: both replaced",
       "<link rel=modulepreload href=/assets/index-old.js><script src=/assets/index-old.js>", "index-old.js",
       "<link rel=modulepreload href=/assets/index-new.js><script src=/assets/index-new.js>"},
      {"another bundle named: that one replaced", "<script src=\"/assets/index-other.js\">", "index-old.js",
       "<script src=\"/assets/index-new.js\">"},
      {"style sheet before the script: the style sheet stays",
       "<link href=\"/assets/index-S.css\"><script src=\"/assets/index-other.js\">", "index-old.js",
       "<link href=\"/assets/index-S.css\"><script src=\"/assets/index-new.js\">"},
      {"no bundle named: unchanged", "<html>hello</html>", "index-old.js", "<html>hello</html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_entry_page(c.page, c.old_name, "index-new.js"), c.expected) << c.name;
}

// Pruning after the entry page was rewritten: every bundle the page still
// names stays beside the new one, whatever else is removed.
TEST(Prune, KeepsTheBundlesThePageLoadsAndOtherFiles) {
  // keep is the new bundle's file name and page is the already-rewritten entry page text.
  struct Case {
    const char* name;
    std::string keep;
    std::string page;
    std::set<std::string> files;
    std::set<std::string> left;
  };
  // Holds old bundles, a second bundle, a style sheet, an image and a leftover partial download of
  // the new bundle.
  const std::set<std::string> assets{"index-old.js", "index-older.js", "index-new.js", "index-vendor.js",
                                     "index-S.css",  "logo.svg",       "index-new.js.part-1234"};
  // In every case, the partial download and any index-*.js that is neither kept nor named by the
  // page are removed, while non-bundle files stay. In the last case the kept name itself contains
  // ".part-", yet it survives while its own ".part-" file is removed.
  const Case cases[] = {
      {"the page names the new bundle only", "index-new.js",
       "<link href=\"/assets/index-S.css\"><script src=\"/assets/index-new.js\">", assets,
       {"index-new.js", "index-S.css", "logo.svg", "index-dir.js"}},
      {"the page names the new bundle and a second one", "index-new.js",
       "<script src=\"/assets/index-new.js\"></script><script src=\"/assets/index-vendor.js\"></script>", assets,
       {"index-new.js", "index-vendor.js", "index-S.css", "logo.svg", "index-dir.js"}},
      {"the page names no bundle", "index-new.js", "<html>hello</html>", assets,
       {"index-new.js", "index-S.css", "logo.svg", "index-dir.js"}},
      // A bundle whose name holds a partial download's mark is still the one in use.
      {"the new bundle looks like a partial download", "index-Zz.js.part-abc.js",
       "<script src=\"/assets/index-Zz.js.part-abc.js\">",
       {"index-old.js", "index-Zz.js.part-abc.js", "index-Zz.js.part-abc.js.part-0123456789ab"},
       {"index-Zz.js.part-abc.js", "index-dir.js"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& name : c.files) testing::put(dir.path, name, "x");
    // A directory whose name matches index-*.js must survive, so pruning removes only regular
    // files.
    fs::create_directories(dir.path / "index-dir.js");  // not a file: left alone
    prune_bundles(dir.path, c.keep, c.page);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename());
    EXPECT_EQ(left, c.left) << c.name;
  }
}

}  // namespace
}  // namespace tolvex::updater
