// A seed and an ordinary node as two processes, with a stand-in release site
// on the release host's HTTPS port: the node follows the seed's dashboard.
#include <gtest/gtest.h>

#include <fstream>

#include "common/deployment.hpp"
#include "common/file_io.hpp"
#include "integration/seed_pair.hpp"
#include "support/local_https.hpp"

namespace tolvex::integration {
namespace {

using namespace seed_pair;

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string page_naming(const std::string& bundle) {
  return "<!doctype html><script type=\"module\" src=\"/assets/" + bundle + "\"></script>\n";
}

TEST(UpdateProcess, NodeTakesTheSeedsDashboardFromTheReleaseSite) {
  if (!inside()) return run_self_inside("UpdateProcess.NodeTakesTheSeedsDashboardFromTheReleaseSite");

  TempDir dir;
  const std::string bundle = "console.log('new dashboard');";
  testing::LocalHttps site(dir.path / "site", 443, {deployment::kReleaseHost});
  if (!site.ok()) GTEST_SKIP() << "no local HTTPS server (python3, openssl)";
  json::Value routes = json::Value::object();
  routes["/assets/index-new.js"]["body"] = bundle;
  site.set_routes(routes.dump());

  // The seed serves the new dashboard; the ordinary node still the old one.
  const auto seed_dash = dir.path / "seed-dash";
  write(seed_dash / "index.html", page_naming("index-new.js"));
  write(seed_dash / "assets/index-new.js", bundle);
  const auto node_dash = dir.path / "node-dash";
  write(node_dash / "index.html", page_naming("index-old.js"));
  write(node_dash / "assets/index-old.js", "console.log('old dashboard');");

  SeedPair pair(60, {{"TOLVEX_DIST_DIR", seed_dash.string()}},
                {{"TOLVEX_DIST_DIR", node_dash.string()}, {"CURL_CA_BUNDLE", site.cert().string()}});
  ASSERT_TRUE(pair.up()) << pair.errors();

  // The first check runs at start: seed manifest, download, entry page, prune.
  auto updated = [] {
    auto s = get_json(kNodePort, "/api/settings/autoupdate");
    auto hash = s.get_string("current_ui_hash");
    return hash && *hash == "new";
  };
  ASSERT_TRUE(eventually(updated)) << get_json(kNodePort, "/api/settings/autoupdate").dump() << pair.errors();
  auto status = get_json(kNodePort, "/api/settings/autoupdate");
  EXPECT_EQ(*status.get_string("status"), "Web UI Hot-Updated to new");
  EXPECT_TRUE(status.find("last_applied")->is_string());

  const std::string page = http_get(kNodePort, "/");
  EXPECT_NE(page.find("src=\"/assets/index-new.js\""), std::string::npos) << page;
  const std::string served = http_get(kNodePort, "/assets/index-new.js");
  EXPECT_EQ(served.substr(served.size() - bundle.size()), bundle);
  EXPECT_FALSE(std::filesystem::exists(node_dash / "assets/index-old.js"));
  EXPECT_EQ(*common::read_file(node_dash / "index.html"), page_naming("index-new.js"));

  // The seed answers other nodes with its own manifest, naming its bundle.
  auto manifest = get_json(kSeedPort, "/api/updates/manifest");
  EXPECT_EQ(*manifest.get_string("ui_asset"), "index-new.js");
  EXPECT_EQ(*manifest.find("urls")->get_string("ui_asset"),
            std::string("https://") + deployment::kReleaseHost + "/assets/index-new.js");
}

}  // namespace
}  // namespace tolvex::integration
