/*
 * Tests the updater's check against a loopback HTTPS release site. A Release fixture puts a
 * dashboard on disk that loads index-old.js and serves index-new.js from the site. Its network
 * points the updater at that site, with seed ports that refuse. Each test publishes or breaks
 * routes, builds updater state, then runs check_for_updates or fetch_release_manifest on the
 * IoRunner. It then compares the dashboard tree, the status strings, the saved config and the
 * site's request log. Routes are reread by the server on every request, so they may change between
 * checks.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/json_codec.hpp"
#include "common/thread.hpp"
#include "common/thread_pool.hpp"
#include "common/unicode.hpp"
#include "support/local_https.hpp"
#include "support/net_support.hpp"
#include "support/temp_dir.hpp"
#include "updater/update_check.hpp"

namespace tolvex::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As the dashboard's build writes it: the script first, then its style sheet.
std::string page_naming(const std::string& bundle) {
  // The page names the bundle by its /assets/ path, followed by the style sheet. Tests compare
  // index.html byte for byte with page_naming of the new bundle, so the update must change only
  // the script name.
  return "<!doctype html><script type=\"module\" crossorigin src=\"/assets/" + bundle +
         "\"></script><link rel=\"stylesheet\" href=\"/assets/index-old.css\">\n";
}

// A dashboard on index-old.js, a release site offering index-new.js, a node
// that reaches the site (its seed ports refuse).
class Release {
 public:
  // The new bundle is served before any manifest exists, so a test that only calls publish already
  // has a complete release.
  Release() {
    testing::put(web(), "index.html", page_naming("index-old.js"));
    testing::put(web(), "assets/index-old.js", "console.log('old');");
    testing::put(web(), "assets/index-old.css", "body{}");
    serve("/assets/index-new.js", "console.log('new');");
  }
  // host() carries the site's ephemeral port, and offer() and network() both build on this URL, so
  // bundle addresses and release_base agree.
  std::string base_url() const { return "https://" + site.host(); }

  // The site's answer for a path: a body, or a body with fault fields
  // ({"status": 404}, {"cut": 5}, {"delay_ms": 1500}).
  void serve(const std::string& path, const std::string& body, json::Value answer = json::Value::object()) {
    // The whole routes object is rewritten on each call, since set_routes replaces the file. A
    // later serve for a path replaces its earlier answer, fault fields included; "empty bundle"
    // relies on this to blank the constructor's body.
    answer["body"] = body;
    routes_[path] = std::move(answer);
    json::Value all = json::Value::object();
    for (const auto& [p, a] : routes_) all[p] = a;
    site.set_routes(all.dump());
  }
  void fault(const std::string& path, json::Value answer) {
    // This keeps the body already served at this path and adds the fault fields. If no body string
    // is found, it falls back to an empty body, as for the manifest route before any publish.
    const auto* body = routes_[path].get_string("body");
    serve(path, body ? *body : std::string(), std::move(answer));
  }
  // How many requests for exactly `path` the site got.
  long requests_for(const std::string& path) const {
    auto q = site.requests();
    // Log lines are "<path> <user agent>", so matching on the path plus a space counts only this
    // exact path, not longer paths that start with it.
    return std::count_if(q.begin(), q.end(), [&](const std::string& l) { return l.starts_with(path + " "); });
  }
  fs::path web() const { return dir.path / "dash"; }
  fs::path data() const { return dir.path / "data"; }

  // The default seed is a port that nothing listens on, so the seed attempt is refused and the
  // site is asked. The short limits keep fault cases within test time. curl trusts the site's
  // throw-away certificate through CURL_CA_BUNDLE.
  UpdaterNetwork network(std::vector<std::uint16_t> seed_ports = {testing::closed_port()}) const {
    UpdaterNetwork n = default_updater_network();
    n.release_base = base_url();
    n.seed_ports = std::move(seed_ports);
    n.seed_connect_timeout = 500ms;
    n.seed_reply_timeout = 1000ms;
    n.manifest_time_limit_s = 5;
    n.download_time_limit_s = 5;
    n.curl_env = {{"CURL_CA_BUNDLE", site.cert().string()}};
    return n;
  }
  std::shared_ptr<UpdaterState> state(UpdaterNetwork n) const {
    fs::create_directories(data());
    // Each call loads a fresh state from the files as they are now, with its own one-thread pool.
    // The test at 1088 passes true here and gets its own manifest without asking a seed.
    return load_updater_state(data(), web(), "127.0.0.1", false, std::move(n),
                              common::ThreadPool::start(1, common::stack::kEventLoop).value());
  }
  std::shared_ptr<UpdaterState> state() const { return state(network()); }

  // The bundle name and address both come from the hash: offer("new") gives index-new.js at
  // base_url()/assets/index-new.js, which is the path the constructor serves.
  ReleaseManifest offer(const std::string& hash) const {
    ReleaseManifest m;
    m.network = "tolvex-mainnet-v0.1";
    m.version = "0.1.5";
    m.release_date = "2026-11-01";
    m.ui_hash = hash;
    m.ui_asset = "index-" + hash + ".js";
    m.binary_sha256 = std::string(64, '0');
    m.changelog = "site";
    m.urls.ui_asset = base_url() + "/assets/" + m.ui_asset;
    return m;
  }
  // The manifest goes out as compact JSON at the one path the updater fetches from the site.
  void publish(const ReleaseManifest& m) { serve("/api/updates/manifest", json::to_text(m, false)); }

  // Every file under the dashboard directory with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(web()))
      if (e.is_regular_file()) out[fs::relative(e.path(), web())] = testing::slurp(e.path());
    return out;
  }

  // Members are destroyed in reverse order: the io threads are joined first, then the site stops,
  // then the directory is removed.
  testing::TempDir dir;
  testing::LocalHttps site{dir.path / "site"};
  testing::IoRunner io;

 private:
  // This mirrors every route served, because each serve must write them all again.
  std::map<std::string, json::Value> routes_;
};

// Skips when the site could not start. Inside a loop of cases this ends the whole test, not just
// the current case.
#define REQUIRE_SITE(r)                                                             \
  if (!(r).site.ok()) GTEST_SKIP() << "no local HTTPS server (python3, openssl)"

TEST(UpdateCheck, HotUpdateLandsTheBundleThenPrunesTheOldOne) {
  Release r;
  REQUIRE_SITE(r);
  r.publish(r.offer("new"));
  auto state = r.state();
  // The current hash is read from the bundle that index.html loads.
  ASSERT_EQ(state->runtime->copy().current_ui_hash, "old");

  UpdaterStatus s = r.io.run(check_for_updates(*state));
  EXPECT_EQ(s.status, "Web UI Hot-Updated to new");
  EXPECT_EQ(s.details, "Web UI Hot-Updated to new");
  EXPECT_EQ(s.current_ui_hash, "new");
  EXPECT_EQ(s.latest_ui_hash, "new");
  EXPECT_EQ(s.latest_version, "0.1.5");
  EXPECT_EQ(s.current_version, "0.1.4");
  EXPECT_TRUE(s.last_checked && s.last_applied);
  // The old script is gone and the style sheet stays, so pruning touches only the replaced bundle.
  auto files = r.files();
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"index.html", page_naming("index-new.js")},
                                                       {"assets/index-new.js", "console.log('new');"},
                                                       {"assets/index-old.css", "body{}"}}));
  // The status must also be on disk, and it must equal what the state holds.
  auto saved = json::from_text<UpdaterConfig>(testing::slurp(r.data() / "updater_config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, state->runtime->copy());
  EXPECT_EQ(saved->current_ui_hash, "new");
  EXPECT_EQ(saved->last_status, "Web UI Hot-Updated to new");

  // The same manifest again: nothing to do, nothing touched.
  UpdaterStatus again = r.io.run(check_for_updates(*state));
  // The same manifest a second time must leave the files alone and must not download again; 856
  // counts one bundle request across both checks.
  EXPECT_EQ(again.status, "Up to date with Mainnet (v0.1.4)");
  EXPECT_EQ(again.details, "All components verified with Mainnet. Zero changes required.");
  EXPECT_EQ(again.last_applied, s.last_applied);
  EXPECT_EQ(r.files(), files);
  EXPECT_EQ(r.requests_for("/assets/index-new.js"), 1);
}

TEST(UpdateCheck, BundleAlreadyPresentIsNotDownloadedAgain) {
  Release r;
  REQUIRE_SITE(r);
  // A file already under the bundle's name is used as it is. Its bytes stay "local copy" and the
  // site gets no request.
  testing::put(r.web(), "assets/index-new.js", "local copy");
  r.publish(r.offer("new"));
  auto state = r.state();
  EXPECT_EQ(r.io.run(check_for_updates(*state)).status, "Web UI Hot-Updated to new");
  EXPECT_EQ(testing::slurp(r.web() / "assets/index-new.js"), "local copy");
  EXPECT_EQ(testing::slurp(r.web() / "index.html"), page_naming("index-new.js"));
  EXPECT_EQ(r.requests_for("/assets/index-new.js"), 0);
}

// A page that loads a second bundle beside the one the release replaces:
// only the replaced one is rewritten and removed, the other still loads.
TEST(UpdateCheck, HotUpdateKeepsTheOtherBundleThePageLoads) {
  Release r;
  REQUIRE_SITE(r);
  const std::string vendor = "<script type=\"module\" src=\"/assets/index-vendor.js\"></script>";
  // The vendor script is not named after the release's hash, so it must stay in the page and on
  // disk.
  testing::put(r.web(), "index.html", page_naming("index-old.js") + vendor);
  testing::put(r.web(), "assets/index-vendor.js", "console.log('vendor');");
  r.publish(r.offer("new"));
  auto state = r.state();
  EXPECT_EQ(r.io.run(check_for_updates(*state)).status, "Web UI Hot-Updated to new");
  EXPECT_EQ(r.files(), (std::map<std::string, std::string>{{"index.html", page_naming("index-new.js") + vendor},
                                                           {"assets/index-new.js", "console.log('new');"},
                                                           {"assets/index-vendor.js", "console.log('vendor');"},
                                                           {"assets/index-old.css", "body{}"}}));
}

TEST(UpdateCheck, FaultsLeaveTheServedDashboardAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Release&)> arrange;
    std::string status;           // the status after the check
    std::string details_contain;  // a part of the details
  };
  // This is the status prefix for a manifest that is turned down before any download.
  const std::string refused = "Web UI update refused: ";
  const Case cases[] = {
      {"bundle answered 404",
       [](Release& r) {
         r.publish(r.offer("new"));
         r.fault("/assets/index-new.js", json::parse(R"({"status": 404})").value());
       },
       "", "Web UI update to new failed: "},
      {"bundle missing on the site",
       [](Release& r) {
         // The "gone" bundle is not served by the site, so the download fails.
         r.publish(r.offer("gone"));
       },
       "", "Web UI update to gone failed: "},
      {"download cut short",
       [](Release& r) {
         r.publish(r.offer("new"));
         r.fault("/assets/index-new.js", json::parse(R"({"cut": 5})").value());
       },
       "", "Web UI update to new failed: "},
      {"empty bundle",
       [](Release& r) {
         r.publish(r.offer("new"));
         r.serve("/assets/index-new.js", "");
       },
       "Web UI update to new failed: the downloaded bundle is empty", ""},
      {"path in the bundle name",
       [](Release& r) {
         auto m = r.offer("x/../../../escape");
         r.publish(m);
       },
       "", refused + "bundle name \"index-x/../../../escape.js\" is not a plain file name"},
      {"back-slash in the bundle name",
       [](Release& r) { r.publish(r.offer("x\\..\\escape")); },
       "", refused + "bundle name"},
      {"bundle address off the release site",
       [](Release& r) {
         auto m = r.offer("new");
         m.urls.ui_asset = "https://elsewhere.example/assets/index-new.js";
         r.publish(m);
       },
       "", refused + "bundle address \"https://elsewhere.example/assets/index-new.js\""},
      {"bundle name without the manifest's hash",
       [](Release& r) {
         auto m = r.offer("new");
         m.ui_hash = "other";
         r.publish(m);
       },
       "", refused + "bundle name \"index-new.js\" does not carry the hash other"},
      {"bundle named like a partial download",
       [](Release& r) {
         // The name contains ".part-", the form of a partial download, which must be turned down
         // even though the site serves the file.
         r.publish(r.offer("Zz.js.part-abc"));
         r.serve("/assets/index-Zz.js.part-abc.js", "console.log('new');");
       },
       "", refused + "bundle name \"index-Zz.js.part-abc.js\" has the form of a partial download"},
      {"huge manifest",
       [](Release& r) {
         auto m = r.offer("new");
         // 2 << 20 is 2,097,152 bytes of changelog, which pushes the reply past the size cap.
         m.changelog.assign(std::size_t{2} << 20, 'x');
         r.publish(m);
       },
       "Release check failed: no release source answered", "reply too large"},
      {"manifest answered 404",
       [](Release& r) { r.fault("/api/updates/manifest", json::parse(R"({"status": 404})").value()); },
       "Release check failed: no release source answered", "/api/updates/manifest: not a manifest"},
  };
  // Each case gets a fresh Release, so the files and routes of one case cannot leak into the next.
  for (const auto& c : cases) {
    Release r;
    REQUIRE_SITE(r);
    c.arrange(r);
    // This snapshot is taken after arrange, so local files a case adds count as the "before"
    // state.
    auto before = r.files();
    auto state = r.state();
    UpdaterStatus s = r.io.run(check_for_updates(*state));
    EXPECT_EQ(r.files(), before) << c.name;
    EXPECT_EQ(s.current_ui_hash, "old") << c.name;
    EXPECT_EQ(state->runtime->copy().current_ui_hash, "old") << c.name;
    EXPECT_FALSE(s.last_applied) << c.name;
    // An empty status means the details' expected part must also begin the status.
    if (!c.status.empty()) {
      EXPECT_EQ(s.status, c.status) << c.name;
    } else {
      EXPECT_EQ(s.status.substr(0, c.details_contain.size()), c.details_contain) << c.name;
    }
    EXPECT_NE(s.details.find(c.details_contain), std::string::npos) << c.name << ": " << s.details;
    // find returns 0 only when the status starts with "Up to date", which no fault may report.
    EXPECT_NE(s.status.find("Up to date"), 0u) << c.name;
    // A refused manifest must be rejected before any /assets/ request reaches the site.
    if (s.status.starts_with(refused)) {
      auto q = r.site.requests();
      EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const std::string& l) { return l.starts_with("/assets/"); }), 0)
          << c.name << ": refused, yet downloaded";
    }
  }
}

// A source's text is quoted in the status and its details, up to 200 bytes
// of it, cut between characters; never the whole of a manifest.
TEST(UpdateCheck, StatusQuotesLittleOfARemoteText) {
  std::string long_text = "x";
  // Here long_text is "x" plus 100000 two-byte characters, 200001 bytes in all.
  for (int i = 0; i < 100000; ++i) long_text += "\u00e9";  // two bytes each: byte 200 ends inside one
  std::string quoted = "x";
  // Byte 200 falls inside the 100th é, so the quote is cut back to 199 bytes ("x" and 99 é), then
  // "..." is added.
  for (int i = 0; i < 99; ++i) quoted += "\u00e9";
  quoted += "...";
  struct Case {
    const char* name;
    std::function<void(Release&)> arrange;
    std::string status;  // exact, when not empty
  };
  const Case cases[] = {
      {"hash the bundle name does not carry",
       [&](Release& r) {
         auto m = r.offer("new");
         m.ui_hash = long_text;
         r.publish(m);
       },
       "Web UI update refused: bundle name \"index-new.js\" does not carry the hash " + quoted},
      {"long bundle address",
       [&](Release& r) {
         auto m = r.offer("new");
         m.urls.ui_asset = "https://elsewhere.example/" + long_text;
         r.publish(m);
       },
       ""},
      {"long bundle name",
       [&](Release& r) {
         auto m = r.offer("new");
         m.ui_asset = "index-/" + long_text + ".js";
         r.publish(m);
       },
       "Web UI update refused: bundle name \"index-/" + quoted.substr(0, 193) + "...\" is not a plain file name"},
      {"manifest whose error quotes a long string",
       [&](Release& r) { r.serve("/api/updates/manifest", "{\"success\":\"" + long_text + "\"}"); },
       "Release check failed: no release source answered"},
  };
  for (const auto& c : cases) {
    Release r;
    REQUIRE_SITE(r);
    c.arrange(r);
    auto state = r.state();
    UpdaterStatus s = r.io.run(check_for_updates(*state));
    if (!c.status.empty()) {
      EXPECT_EQ(s.status, c.status) << c.name;
    }
    EXPECT_LT(s.status.size(), 600u) << c.name;
    EXPECT_LT(s.details.size(), 1200u) << c.name;
    // Cutting between characters keeps both strings valid UTF-8.
    EXPECT_TRUE(common::is_valid_utf8(s.status) && common::is_valid_utf8(s.details)) << c.name;
    // The saved status must be the same short quote, not the remote text.
    EXPECT_EQ(state->runtime->copy().last_status, s.status) << c.name;
  }
}

TEST(UpdateCheck, SeedIsAskedFirstAndItsReplyReadAsIs) {
  Release r;
  REQUIRE_SITE(r);
  // The site's changelog is "site" and the seed's is "seed", so got.changelog shows which source
  // answered.
  auto site_manifest = r.offer("new");
  r.publish(site_manifest);
  auto seed_manifest = site_manifest;
  seed_manifest.changelog = "seed";
  const std::string body = json::to_text(seed_manifest, false);
  struct Case {
    const char* name;
    std::string reply;
    const char* answered_by;
  };
  const Case cases[] = {
      {"plain reply", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body, "seed"},
      {"error status with a whole manifest", "HTTP/1.1 500 Internal Server Error\r\n\r\n \n" + body + "\n", "seed"},
      {"no blank line", "HTTP/1.1 200 OK\r\n" + body, "site"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a0\r\n" + body + "\r\n0\r\n\r\n", "site"},
      {"text after the manifest", "HTTP/1.1 200 OK\r\n\r\n" + body + "{}", "site"},
      {"a key missing", "HTTP/1.1 200 OK\r\n\r\n{\"success\":true}", "site"},
      {"larger than the cap", "HTTP/1.1 200 OK\r\n\r\n" + body + std::string(std::size_t{1} << 20, ' '), "site"},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case captures c by reference and is destroyed at the end of the
    // iteration.
    testing::FakeHttpPeer seed(r.io.io(), [&](std::size_t, const std::string&) { return c.reply; });
    // The first seed port refuses, so the fake seed is the second one tried.
    auto state = r.state(r.network({testing::closed_port(), seed.port()}));
    ReleaseManifest got = r.io.run(fetch_release_manifest(*state));
    EXPECT_EQ(got.changelog, c.answered_by) << c.name;
    ASSERT_EQ(seed.requests().size(), 1u) << c.name;
    // The request is compared byte for byte. It carries no request-id field, so without_request_id
    // is not needed here.
    EXPECT_EQ(seed.requests()[0],
              "GET /api/updates/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Tolvex-Relayed: "
              "1\r\n\r\n");
  }
}

TEST(UpdateCheck, BuiltInManifestWhenNoSourceAnswersAndOnTheSeed) {
  Release r;
  REQUIRE_SITE(r);
  // With the site answering 503 and the seed refused, the built-in manifest is used; it is built
  // from the page's current bundle.
  r.fault("/api/updates/manifest", json::parse(R"({"status": 503})").value());
  auto n = r.network();
  auto fallback = r.io.run(fetch_release_manifest(*r.state(n)));
  EXPECT_EQ(fallback.changelog, "Autonomous component-level updater.");
  EXPECT_EQ(fallback.ui_hash, "old");
  EXPECT_EQ(fallback.ui_asset, "index-old.js");
  EXPECT_EQ(fallback.urls.ui_asset, r.base_url() + "/assets/index-old.js");
  EXPECT_EQ(fallback.urls.linux_binary, r.base_url() + "/downloads/tolvex-node-linux-x86_64.tar.gz");

  testing::FakeHttpPeer seed(r.io.io(), [](std::size_t, const std::string&) { return std::string("x"); });
  // A seed node is made here without a pool argument; its fake peer answers "x" and must never be
  // asked.
  auto seed_state = load_updater_state(r.data(), r.web(), "127.0.0.1", true, r.network({seed.port()}));
  // The page is changed after the state loads, and the manifest reports "later", so the page is
  // read at fetch time.
  testing::put(r.web(), "index.html", page_naming("index-later.js"));  // followed as it is on disk now
  auto own = r.io.run(fetch_release_manifest(*seed_state));
  EXPECT_EQ(own.changelog,
            "Autonomous component-level updater, clean leftover file pruner, monitor console, real-time peer "
            "telemetry.");
  EXPECT_EQ(own.ui_hash, "later");
  EXPECT_TRUE(seed.requests().empty());
  auto serving = json::to_value(own).dump();
  // Serialized keys come out sorted: the manifest starts with binary_sha256 and ends with version.
  // The ending "\"version\":\"0.1.4\"}" is 18 bytes.
  EXPECT_EQ(serving.substr(0, 17), "{\"binary_sha256\":");
  EXPECT_EQ(serving.find("\"version\":\"0.1.4\"}"), serving.size() - 18);
}

TEST(UpdateCheck, TwoChecksAtOnceApplyTheReleaseOnce) {
  Release r;
  REQUIRE_SITE(r);
  r.publish(r.offer("new"));
  auto state = r.state();
  // Both checks are spawned at once on the pool so that they overlap.
  auto a = boost::asio::co_spawn(r.io.io(), check_for_updates(*state), boost::asio::use_future);
  auto b = boost::asio::co_spawn(r.io.io(), check_for_updates(*state), boost::asio::use_future);
  // A multiset makes the comparison independent of which check finished first.
  std::multiset<std::string> statuses{a.get().status, b.get().status};
  EXPECT_EQ(statuses, (std::multiset<std::string>{"Up to date with Mainnet (v0.1.4)", "Web UI Hot-Updated to new"}));
  EXPECT_EQ(testing::slurp(r.web() / "index.html"), page_naming("index-new.js"));
}

TEST(UpdaterSwitch, StatusSwitchAndTheLoop) {
  Release r;
  REQUIRE_SITE(r);
  r.publish(r.offer("new"));
  auto n = r.network();
  n.check_period = 100ms;
  auto state = r.state(n);

  // Before any check, the latest version and hash come from the built-in manifest, and nothing is
  // saved yet (1128).
  UpdaterStatus fresh = updater_status(*state);
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.status, "Auto Update Active (Monitoring Mainnet)");
  EXPECT_EQ(fresh.latest_version, "0.1.4");
  EXPECT_EQ(fresh.latest_ui_hash, "old");
  EXPECT_EQ(fresh.details, "Version 0.1.4 | UI: old");
  EXPECT_FALSE(fresh.last_checked || fresh.last_applied);
  EXPECT_FALSE(fs::exists(r.data() / "updater_config.json"));
  auto sorted = json::to_value(fresh).dump();
  // The serialized keys are sorted, so current_ui_hash comes first.
  EXPECT_EQ(sorted.substr(0, 18), "{\"current_ui_hash\"");

  // Switching the updater writes the config at once, with the paused status.
  set_auto_update(*state, false);
  EXPECT_EQ(updater_status(*state).status, "Auto Update Paused (Manual Only)");
  auto saved = json::from_text<UpdaterConfig>(testing::slurp(r.data() / "updater_config.json"));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->enabled);
  EXPECT_EQ(saved->last_status, "Auto Update Paused (Manual Only)");

  // Switched off, the loop ticks but fetches nothing.
  boost::asio::co_spawn(r.io.io(), update_loop(state), boost::asio::detached);
  // 400 ms is about four ticks while switched off, and the site must see no request.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(r.site.requests().empty());
  EXPECT_EQ(testing::slurp(r.web() / "index.html"), page_naming("index-old.js"));

  set_auto_update(*state, true);
  EXPECT_EQ(updater_status(*state).status, "Auto Update Enabled (Monitoring Mainnet)");
  // The loop's next tick applies the release; a busy machine may take a while.
  // Ticks keep coming every 100 ms, so by the time this thread looks, a later
  // check may already have found the node up to date.
  UpdaterStatus applied = updater_status(*state);
  // This polls for up to 600 × 50 ms = 30 s.
  for (int i = 0; i < 600 && applied.current_ui_hash != "new"; ++i) {
    std::this_thread::sleep_for(50ms);
    applied = updater_status(*state);
  }
  EXPECT_EQ(applied.current_ui_hash, "new");
  EXPECT_TRUE(applied.last_applied);
  EXPECT_TRUE(applied.status == "Web UI Hot-Updated to new" || applied.status == "Up to date with Mainnet (v0.1.4)")
      << applied.status;
  EXPECT_EQ(testing::slurp(r.web() / "index.html"), page_naming("index-new.js"));

  auto mobile = json::to_value(mobile_release_info(*state)).dump();
  // The same APK address is expected for both the apk and web_lite entries.
  const std::string apk = r.base_url() + "/downloads/TolvexNode.apk";
  EXPECT_EQ(mobile.substr(0, 14), "{\"apk_sha256\":");
  EXPECT_NE(mobile.find("\"urls\":{\"apk\":\"" + apk + "\",\"web_lite\":\"" + apk + "\"}"), std::string::npos);
  EXPECT_NE(mobile.find("\"version_code\":14"), std::string::npos);
}

// A node killed while the new bundle downloads serves the old dashboard; the
// next check finishes the update and clears the partial file.
TEST(UpdateCheck, KilledDuringTheDownloadKeepsTheOldDashboard) {
  Release r;
  REQUIRE_SITE(r);
  r.publish(r.offer("new"));
  // A 2500 ms delay keeps the bundle download in flight while the child is killed.
  r.fault("/assets/index-new.js", json::parse(R"({"delay_ms": 2500})").value());
  auto before = r.files();
  auto n = r.network();
  // The child builds its own io_context and state, because the parent's pool threads do not exist
  // in a forked child.
  pid_t child = ::fork();
  if (child == 0) {
    boost::asio::io_context io;
    auto state = r.state(n);
    boost::asio::co_spawn(io, check_for_updates(*state), boost::asio::detached);
    io.run();
    ::_exit(0);
  }
  auto requested = [&] { return r.requests_for("/assets/index-new.js") > 0; };
  // This waits up to 200 × 20 ms = 4 s for the bundle request to reach the site.
  for (int i = 0; i < 200 && !requested(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(requested());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The wait outlasts the 2500 ms delay, so any file the orphaned curl writes is already there
  // when checked.
  std::this_thread::sleep_for(3000ms);  // the orphaned curl finishes its partial file
  auto after = r.files();
  for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;
  // The new bundle must not exist under its final name after the kill.
  EXPECT_FALSE(after.contains("assets/index-new.js"));

  // Serving again drops the delay field. The next check must apply the update and leave no partial
  // file in the tree.
  r.serve("/assets/index-new.js", "console.log('new');");
  auto state = r.state(n);
  EXPECT_EQ(r.io.run(check_for_updates(*state)).status, "Web UI Hot-Updated to new");
  EXPECT_EQ(r.files(), (std::map<std::string, std::string>{{"index.html", page_naming("index-new.js")},
                                                          {"assets/index-new.js", "console.log('new');"},
                                                          {"assets/index-old.css", "body{}"}}));
}

}  // namespace
}  // namespace tolvex::updater
