/*
 * Checks that load_updater_state reads updater_config.json from the data directory when it is
 * present, and falls back to default_updater_config() when the file is absent or rejected. In
 * every case it replaces current_ui_hash with the hash found in the served dashboard. Each table
 * case writes its settings text into a fresh temporary directory and compares the loaded runtime
 * copy. The second test shows that an empty located hash leaves the saved hash in place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_codec.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater_state.hpp"

namespace tolvex::updater {
namespace {

using testing::TempDir;

TEST(UpdaterState, SettingsFileOrDefaults) {
  UpdaterConfig saved;
  saved.enabled = false;
  saved.last_checked = common::from_unix_seconds(1'700'000'000);
  saved.last_status = "Up to date with Mainnet (v0.1.4)";
  // An empty file means no settings file is written at all, which is the first-start case.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    UpdaterConfig expected;
  };
  // Every expectation carries "located" because the index.html written in the loop names
  // index-located.js, and the loader puts that hash over whatever the file or the defaults held.
  UpdaterConfig defaults_located = default_updater_config();
  defaults_located.current_ui_hash = "located";
  UpdaterConfig saved_located = saved;
  saved_located.current_ui_hash = "located";
  // A missing required key, text after the object or a wrongly typed value rejects the whole file
  // and gives the defaults, not a partial merge. The two time fields are optional and simply come
  // back as nullopt.
  const Case cases[] = {
      {"no file", std::nullopt, defaults_located},
      {"saved settings", json::to_text(saved, true), saved_located},
      {"optional times absent",
       "{\"enabled\":false,\"last_status\":\"s\",\"current_version\":\"v\",\"current_ui_hash\":\"h\"}",
       UpdaterConfig{false, std::nullopt, std::nullopt, "s", "v", "located"}},
      {"a required key missing: all defaults", "{\"enabled\":false,\"last_status\":\"s\",\"current_version\":\"v\"}",
       defaults_located},
      {"text after the object: all defaults", json::to_text(saved, true) + "x", defaults_located},
      {"enabled as a string: all defaults", "{\"enabled\":\"true\",\"last_status\":\"s\",\"current_version\":\"v\","
       "\"current_ui_hash\":\"h\"}", defaults_located},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto web = dir.path / "dash";
    std::filesystem::create_directories(web);
    // The served dashboard names its bundle: that hash wins over the file's.
    std::ofstream(web / "index.html") << "<script type=module src=\"/assets/index-located.js\"></script>";
    if (c.file) std::ofstream(dir.path / "updater_config.json") << *c.file;
    // The web root, seed host and seed flag passed here are checked back unchanged below.
    auto state = load_updater_state(dir.path, web, "seed.example", true);
    EXPECT_EQ(state->runtime->copy(), c.expected) << c.name;
    // This fails only when no file was supplied and one exists afterwards, so loading must not
    // create the settings file.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "updater_config.json") && !c.file) << "nothing written at start";
    EXPECT_EQ(state->web_root, web);
    EXPECT_EQ(state->seed_host, "seed.example");
    EXPECT_TRUE(state->is_seed);
  }
  // This is also the hash locate_web_ui reports when no bundle is found at all.
  EXPECT_EQ(default_updater_config().current_ui_hash, "DVwMsfuA");
}

TEST(UpdaterState, EmptyLocatedHashKeepsTheSavedOne) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "dash/assets");
  // locate_web_ui finds this bundle but gives it an empty hash, and the expectation below shows
  // that the loader then keeps "saved" instead of blanking it.
  std::ofstream(dir.path / "dash/assets/index-.js") << "x";  // found, but its hash is empty
  std::ofstream(dir.path / "updater_config.json")
      << "{\"enabled\":true,\"last_status\":\"s\",\"current_version\":\"v\",\"current_ui_hash\":\"saved\"}";
  EXPECT_EQ(load_updater_state(dir.path, dir.path / "dash", "seed.example", false)->runtime->copy().current_ui_hash,
            "saved");
}

}  // namespace
}  // namespace tolvex::updater
