// The updater's routes: switch, on-demand check, manifests, access.
#include <gtest/gtest.h>

#include "common/json_codec.hpp"
#include "node/node_state.hpp"
#include "server/access.hpp"
#include "support/api_node.hpp"
#include "support/net_support.hpp"
#include "updater/manifest_chain.hpp"
#include "updater/updater_state.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;

TEST(UpdateRoutes, OnlyJsonFalseSwitchesAutoUpdateOff) {
  ApiNode node;
  struct Case {
    const char* body;
    bool enabled;
  } cases[] = {{R"({"enabled":false})", false}, {R"({"enabled":true})", true}, {R"({"enabled":false})", false},
               {R"({"enabled":"false"})", true}, {R"({"enabled":false})", false}, {R"({"enabled":0})", true},
               {R"({"enabled":false})", false},  {"not json", true},             {R"({"enabled":false})", false},
               {"{}", true}};
  for (const auto& c : cases) {
    auto r = node.call("POST", "/api/settings/autoupdate", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body.find("enabled")->as_bool(), c.enabled) << c.body;
    EXPECT_EQ(*r.body.get_string("status"),
              c.enabled ? "Auto Update Enabled (Monitoring Mainnet)" : "Auto Update Paused (Manual Only)")
        << c.body;
    EXPECT_EQ(node.state->updater->runtime->copy().enabled, c.enabled) << c.body;
  }
  // Reading changes nothing; the reply is the bare status, keys in order.
  auto got = node.call("GET", "/api/settings/autoupdate", "", "10.0.0.5");
  ASSERT_EQ(got.status, 200);
  // The last POST, "{}", left the switch on, so the read shows enabled.
  EXPECT_TRUE(got.body.find("enabled")->as_bool());
  EXPECT_EQ(*got.body.get_string("details"), "Version 0.1.4 | UI: DVwMsfuA");
  const std::string text = got.body.dump();
  // The dump fixes key order: 18 characters is exactly {"current_ui_hash" and 15 is
  // "success":true}, so that key is first and success is last.
  EXPECT_EQ(text.substr(0, 18), "{\"current_ui_hash\"");
  EXPECT_EQ(text.substr(text.size() - 15), "\"success\":true}");
}

TEST(UpdateRoutes, SwitchAndCheckOnlyFromTheMachineItself) {
  ApiNode node;
  // Each caller in kForeignCallers must be refused with 403 and its own error text on both POST
  // routes.
  for (const auto& c : tolvex::testing::kForeignCallers) {
    for (const char* path : {"/api/settings/autoupdate", "/api/updates/check"}) {
      auto r = node.call("POST", path, R"({"enabled":false})", c.peer, c.headers);
      EXPECT_EQ(r.status, 403) << path << " " << c.peer;
      EXPECT_EQ(*r.body.get_string("error"), c.error) << path;
    }
  }
  // After every refused call the updater is still enabled and has never checked, so refusal
  // happens before any change.
  auto config = node.state->updater->runtime->copy();
  EXPECT_TRUE(config.enabled);
  EXPECT_FALSE(config.last_checked);
}

TEST(UpdateRoutes, ManifestsForNodesAndForTheMobileClient) {
  ApiNode seed(true);
  struct Case {
    const char* path;
    bool mobile;
  } cases[] = {
      {"/api/updates/manifest", false},
      {"/api/updates/manifest?platform=ANDROID", true},
      {"/api/updates/manifest?platform=Android&x=1", true},
      {"/api/updates/manifest/android?platform=ios", true},
      {"/api/updates/manifest?platform=android%20", false},
      {"/api/updates/manifest?platform=androids", false},
  };
  // The platform match ignores case and other query parameters, and the /android path wins over
  // platform=ios. "android" followed by an encoded space and "androids" get the node manifest.
  for (const auto& c : cases) {
    auto r = seed.call("GET", c.path, "", "10.0.0.5");
    ASSERT_EQ(r.status, 200) << c.path;
    const std::string text = r.body.dump();
    if (c.mobile) {
      EXPECT_EQ(*r.body.get_string("platform"), "android") << c.path;
      // 14 characters is {"apk_sha256":, so apk_sha256 is the first key of the mobile manifest.
      EXPECT_EQ(text.substr(0, 14), "{\"apk_sha256\":") << c.path;
    } else {
      // 17 characters is {"binary_sha256":, the first key of the node manifest.
      EXPECT_EQ(text.substr(0, 17), "{\"binary_sha256\":") << c.path;
      EXPECT_EQ(*r.body.get_string("ui_hash"), "DVwMsfuA") << c.path;
      EXPECT_EQ(*r.body.get_string("changelog"),
                "Autonomous component-level updater, clean leftover file pruner, monitor console, real-time peer "
                "telemetry.")
          << c.path;
    }
  }
}

// A node that fetched the manifest from this node as its seed gets this
// node's own manifest, without a source being asked.
TEST(UpdateRoutes, MarkedManifestRequestIsAnsweredHere) {
  tolvex::testing::IoRunner seed_io;
  // The fake seed answers with an empty body and records each request, so an empty requests() list
  // shows nothing was fetched.
  tolvex::testing::FakeHttpPeer seed(seed_io.io(), [](std::size_t, const std::string&) { return std::string(); });
  ApiNode node(false, {seed.port()});
  auto r = node.call("GET", "/api/updates/manifest", "", "", "X-Tolvex-Relayed: 1");
  ASSERT_EQ(r.status, 200);
  // The reply equals this node's own built-in node manifest, the false argument selecting the
  // non-mobile one.
  EXPECT_EQ(r.body, json::to_value(updater::builtin_manifest(*node.state->updater, false)));
  EXPECT_TRUE(seed.requests().empty());
}

TEST(UpdateRoutes, CheckRunsWhateverTheSwitchSays) {
  ApiNode seed(true);  // the seed's own manifest: nothing to fetch
  // The switch is paused first, to show that an on-demand check still runs.
  ASSERT_EQ(seed.call("POST", "/api/settings/autoupdate", R"({"enabled":false})").status, 200);
  auto r = seed.call("POST", "/api/updates/check");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.find("enabled")->as_bool());
  EXPECT_EQ(*r.body.get_string("status"), "Up to date with Mainnet (v0.1.4)");
  EXPECT_EQ(*r.body.get_string("details"), "All components verified with Mainnet. Zero changes required.");
  // A check stamps last_checked as text, while last_applied stays null because nothing needed
  // applying.
  EXPECT_TRUE(r.body.find("last_checked")->is_string());
  EXPECT_TRUE(r.body.find("last_applied")->is_null());
  // Not a route for GET: the static files answer.
  EXPECT_EQ(seed.call("GET", "/api/updates/check").body.find("last_checked"), nullptr);
}

}  // namespace
}  // namespace tolvex::api
