/*
 * Checks how the node settles its start-up settings from arguments and environment variables: mode
 * words, data directory, port, dashboard directory and seed network settings. Each settle function
 * reads the whole argument list on its own, so one table row asserts modes, directory and port
 * together. The rows pin a flag's precedence over a variable and a variable's over the built-in
 * default, and what malformed, repeated or trailing flags do.
 */
#include <gtest/gtest.h>

#include "node/command_line.hpp"
#include "node/network_config.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

TEST(CommandLine, SettingsTable) {
  struct Case {
    const char* name;
    Args args;
    Env env;
    // From the rows, the first flag is set by --demo or --self-test, the second by --cli or
    // --headless, and the third by --seed-node or --seed.
    StartModes modes;
    std::string data_dir;
    std::uint16_t port;
  };
  constexpr std::uint16_t kDefault = seed::kNodePort;
  // A value flag that ends the list, or a port flag whose value fails to parse, does not fall back
  // to the environment: the built-in default wins even when TOLVEX_DATA_DIR or TOLVEX_PORT is set.
  const Case cases[] = {
      {"nothing given", {"tolvex-node"}, {}, {}, "./tolvex_data", kDefault},
      {"environment", {"tolvex-node"}, {{"TOLVEX_DATA_DIR", "/srv/d"}, {"TOLVEX_PORT", "5050"}}, {}, "/srv/d", 5050},
      {"flags beat environment",
       {"tolvex-node", "--data-dir", "/a", "--port", "6000"},
       {{"TOLVEX_DATA_DIR", "/srv/d"}, {"TOLVEX_PORT", "5050"}},
       {},
       "/a",
       6000},
      {"value flag last: default, environment ignored",
       {"tolvex-node", "--port", "7000", "--data-dir"},
       {{"TOLVEX_DATA_DIR", "/srv/d"}},
       {},
       "./tolvex_data",
       7000},
      {"equals form is no flag", {"tolvex-node", "--data-dir=/x"}, {{"TOLVEX_DATA_DIR", "/e"}}, {}, "/e", kDefault},
      {"first occurrence counts", {"x", "--data-dir", "/one", "--data-dir", "/two"}, {}, {}, "/one", kDefault},
      {"value is also a flag", {"x", "--data-dir", "--seed"}, {}, {false, false, true}, "--seed", kDefault},
      {"every mode word", {"x", "--demo", "--cli", "--seed-node"}, {}, {true, true, true}, "./tolvex_data", kDefault},
      {"other mode words",
       {"x", "--self-test", "--headless", "--seed"},
       {},
       {true, true, true},
       "./tolvex_data",
       kDefault},
      {"flags are case-sensitive", {"x", "--Seed", "--HEADLESS"}, {}, {}, "./tolvex_data", kDefault},
      {"empty environment value kept", {"x"}, {{"TOLVEX_DATA_DIR", ""}}, {}, "", kDefault},
      {"invalid UTF-8 environment ignored", {"x"}, {{"TOLVEX_DATA_DIR", "\xff\xfe"}, {"TOLVEX_PORT", "\xff"}}, {},
       "./tolvex_data", kDefault},
      {"port above 65535", {"x", "--port", "65536"}, {{"TOLVEX_PORT", "5050"}}, {}, "./tolvex_data", kDefault},
      {"port with sign", {"x", "--port", "-1"}, {{"TOLVEX_PORT", "5050"}}, {}, "./tolvex_data", kDefault},
      {"port with letter", {"x", "--port", "80a"}, {{"TOLVEX_PORT", "5050"}}, {}, "./tolvex_data", kDefault},
      {"empty port", {"x", "--port", ""}, {{"TOLVEX_PORT", "5050"}}, {}, "./tolvex_data", kDefault},
      {"plus and leading zeros", {"x", "--port", "+00080"}, {}, {}, "./tolvex_data", 80},
      {"port zero", {"x", "--port", "0"}, {}, {}, "./tolvex_data", 0},
      {"largest port", {"x"}, {{"TOLVEX_PORT", "65535"}}, {}, "./tolvex_data", 65535},
      {"port flag last", {"x", "--port"}, {{"TOLVEX_PORT", "5050"}}, {}, "./tolvex_data", kDefault},
  };
  for (const auto& c : cases) {
    auto env = common::environment_from(c.env);
    // Modes are scanned over every argument, so in the "value is also a flag" row, --seed is both
    // the data directory and the seed mode word.
    EXPECT_EQ(settle_modes(c.args), c.modes) << c.name;
    EXPECT_EQ(settle_data_dir(c.args, env), c.data_dir) << c.name;
    EXPECT_EQ(settle_port(c.args, env), c.port) << c.name;
  }
}

TEST(CommandLine, PortTextRejectsEverythingButPlusAndDigits) {
  // Only an optional single plus followed by decimal digits within range passes; whitespace,
  // exponents, hex and over-long numbers are refused outright, not partly read.
  for (const char* bad : {"", "+", "++1", " 1", "1 ", "1e3", "0x10", "99999999999999999999"})
    EXPECT_FALSE(parse_port_text(bad)) << bad;
  // A leading plus and leading zeros are accepted, which is also why +00080 in the table gives 80.
  EXPECT_EQ(parse_port_text("+65535"), 65535);
}

TEST(CommandLine, DashboardDirectory) {
  testing::TempDir base;
  // Deep enough that the executable's "../.." candidate stays inside the scratch directory.
  const std::filesystem::path exe = base.path / "opt/tolvex/bin";
  const Args none{"x"};
  auto env = common::environment_from({});
  // No candidate holds index.html.
  EXPECT_EQ(settle_dashboard_dir(none, env, exe, base.path), "./apps/desktop/dist");
  // A dangling link does not count; a directory named index.html does.
  std::filesystem::create_directories(base.path / "apps/website");
  std::filesystem::create_symlink(base.path / "nowhere", base.path / "apps/website/index.html");
  std::filesystem::create_directories(base.path / "dist/index.html");
  // The apps/website candidate fails because its index.html is a dangling link, while ./dist
  // passes with a directory of that name.
  EXPECT_EQ(settle_dashboard_dir(none, env, exe, base.path), "./dist");
  // The executable's candidates come after the three relative ones.
  std::filesystem::remove_all(base.path / "dist");
  testing::put(exe, "../../apps/desktop/dist/index.html", "x");
  EXPECT_EQ(settle_dashboard_dir(none, env, exe, base.path), exe / "../../apps/desktop/dist");
  testing::put(exe, "apps/website/index.html", "x");
  // With both executable candidates present, exe/apps/website wins, so it is checked before
  // exe/../../apps/desktop/dist.
  EXPECT_EQ(settle_dashboard_dir(none, env, exe, base.path), exe / "apps/website");
  // Flag and variable are taken unchanged, without a look inside.
  auto with_env = common::environment_from({{"TOLVEX_DIST_DIR", "/empty/dir"}});
  EXPECT_EQ(settle_dashboard_dir(none, with_env, exe, base.path), "/empty/dir");
  EXPECT_EQ(settle_dashboard_dir({"x", "--dist-dir", "/flag"}, with_env, exe, base.path), "/flag");
  // A trailing --dist-dir with no value ignores TOLVEX_DIST_DIR and takes the built-in default,
  // matching the rule for data directory and port.
  EXPECT_EQ(settle_dashboard_dir({"x", "--dist-dir"}, with_env, exe, base.path), "./apps/desktop/dist");
}

TEST(NetworkConfig, EnvironmentPointsJobTrafficElsewhere) {
  auto plain = network_config_from(common::environment_from({}));
  EXPECT_EQ(plain.job_seed_host, plain.seed_host);
  // With no variables, the job host equals the seed host and the seed port list holds the seed
  // port, then the node port.
  EXPECT_EQ(plain.seed_ports, (std::vector<std::uint16_t>{seed::kSeedPort, seed::kNodePort}));
  EXPECT_EQ(plain.model_sync_port, seed::kNodePort);
  auto custom =
      network_config_from(common::environment_from({{"TOLVEX_SEED_HOST", "127.0.0.1"}, {"TOLVEX_SEED_PORT", "+8080"}}));
  EXPECT_EQ(custom.seed_host, plain.seed_host);  // heartbeat and sync keep the built-in host
  EXPECT_EQ(custom.job_seed_host, "127.0.0.1");
  // TOLVEX_SEED_PORT follows the same port text rules, so +8080 is accepted, while 70000 below
  // falls back to the node port.
  EXPECT_EQ(custom.model_sync_port, 8080);
  EXPECT_EQ(network_config_from(common::environment_from({{"TOLVEX_SEED_PORT", "70000"}})).model_sync_port,
            seed::kNodePort);
}

}  // namespace
}  // namespace tolvex::node
