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
  struct Case {
    const char* name;
    std::optional<std::string> file;
    UpdaterConfig expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, default_updater_config()},
      {"saved settings", json::to_text(saved, true), saved},
      {"optional times absent",
       "{\"enabled\":false,\"last_status\":\"s\",\"current_version\":\"v\",\"current_ui_hash\":\"h\"}",
       UpdaterConfig{false, std::nullopt, std::nullopt, "s", "v", "h"}},
      {"a required key missing: all defaults", "{\"enabled\":false,\"last_status\":\"s\",\"current_version\":\"v\"}",
       default_updater_config()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) std::ofstream(dir.path / "updater_config.json") << *c.file;
    auto state = load_updater_state(dir.path, "/srv/dash", "seed.example", true);
    EXPECT_EQ(state->runtime->copy(), c.expected) << c.name;
    EXPECT_EQ(state->web_root, "/srv/dash");
    EXPECT_EQ(state->seed_host, "seed.example");
    EXPECT_TRUE(state->is_seed);
  }
  EXPECT_EQ(default_updater_config().current_ui_hash, "DVwMsfuA");
}

}  // namespace
}  // namespace tolvex::updater
