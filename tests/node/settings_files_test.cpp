/*
 * Tests the files a node keeps in its data directory: the identity key, the CPU thread allocation,
 * the mobile contributor policy and the operator account. Each test works in a fresh temporary
 * directory. It either writes a file by hand or lets the code create one, then checks both the
 * returned values and the exact bytes left on disk. The setter tests build a minimal NodeState so
 * that one call can clamp a value, store it in shared state and write its file. Several checks
 * load what a setter wrote, to show that saving and loading agree.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/compute_threads.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/json_codec.hpp"
#include "node/node_state.hpp"
#include "node/settings_files.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

using testing::TempDir;

// A fixed seed of 64 hex characters, so the derived public key can be compared against kPublicHex.
constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key the identity loader must derive from kSeedHex, whatever public key the file
// itself stores.
constexpr char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Counts set-aside copies of an unusable identity file, named after the original plus ".invalid-"
// and a suffix; replacing a bad file should leave exactly one.
std::size_t invalid_copies(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("node_identity.json.invalid-")) ++n;
  return n;
}

TEST(NodeIdentity, NewIdentityIsPrivateAndReadsBack) {
  TempDir dir;
  auto path = dir.path / "node_identity.json";
  // With no file at the path, the loader makes a new identity and saves it.
  auto first = load_node_identity(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->node_id.starts_with("node-"));
  // 37 characters is the "node-" prefix plus 32 more.
  EXPECT_EQ(first->node_id.size(), 37u);
  // Only the owner may read or write the file, since it holds the secret seed.
  EXPECT_EQ(testing::mode_of(path), 0600u);
  const std::string text = testing::slurp(path);
  // The file is pretty-printed with these three keys in this order, two-space indents and no
  // trailing newline.
  EXPECT_EQ(text, fmt::format("{{\n  \"node_id\": \"{}\",\n  \"public_key_hex\": \"{}\",\n  \"secret_seed_hex\": \"{}\"\n}}",
                              first->node_id, common::verifying_key_hex(first->signing_key),
                              common::hex_encode(std::span<const std::uint8_t>(first->signing_key.seed))));
  auto second = load_node_identity(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node_id, first->node_id);
  EXPECT_EQ(second->signing_key.public_key, first->signing_key.public_key);
  // Loading an existing good file must not rewrite it, so its bytes stay identical.
  EXPECT_EQ(testing::slurp(path), text);
}

TEST(NodeIdentity, UpperCaseSeedKeptAndStoredPublicKeyIgnored) {
  TempDir dir;
  auto path = dir.path / "node_identity.json";
  std::string upper = kSeedHex;
  // Upper-case hex must decode to the same seed as the lower-case form.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The stored public key is a bogus "00" and an unknown "extra" field is present; neither makes
  // the file unusable.
  const std::string text = fmt::format(
      "{{\"node_id\":\"node-abc\",\"public_key_hex\":\"00\",\"secret_seed_hex\":\"{}\",\"extra\":[1]}}", upper);
  testing::put(dir.path, "node_identity.json", text);
  auto id = load_node_identity(path);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->node_id, "node-abc");
  // The public key is recomputed from the seed rather than taken from the file.
  EXPECT_EQ(common::verifying_key_hex(id->signing_key), kPublicHex);
  // Accepting the file leaves it untouched and sets nothing aside.
  EXPECT_EQ(testing::slurp(path), text);
  EXPECT_EQ(invalid_copies(dir.path), 0u);
}

TEST(NodeIdentity, UnusableFileIsSetAsideAndReplaced) {
  const std::string seed63 = std::string(kSeedHex).substr(0, 63);
  std::string bad_letter = kSeedHex;
  bad_letter[0] = 'g';
  // Each content is unusable: empty, not JSON, not an object, a blank, missing or non-string
  // node_id, a seed one hex digit short or with a non-hex letter, or a node_id that is not valid
  // UTF-8.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      fmt::format("{{\"node_id\":\"\",\"secret_seed_hex\":\"{}\"}}", kSeedHex),
      fmt::format("{{\"secret_seed_hex\":\"{}\"}}", kSeedHex),
      fmt::format("{{\"node_id\":7,\"secret_seed_hex\":\"{}\"}}", kSeedHex),
      fmt::format("{{\"node_id\":\"node-a\",\"secret_seed_hex\":\"{}\"}}", seed63),
      fmt::format("{{\"node_id\":\"node-a\",\"secret_seed_hex\":\"{}\"}}", bad_letter),
      std::string("{\"node_id\":\"node-\xff\",\"secret_seed_hex\":\"") + kSeedHex + "\"}",
  };
  for (const auto& content : cases) {
    TempDir dir;
    auto path = dir.path / "node_identity.json";
    testing::put(dir.path, "node_identity.json", content);
    auto id = load_node_identity(path);
    ASSERT_TRUE(id) << content;
    // The replacement is a new identity, never the one named in the bad file.
    EXPECT_NE(id->node_id, "node-a") << content;
    EXPECT_EQ(invalid_copies(dir.path), 1u) << content;
    // A second load returning the same id shows the replacement was saved at the path.
    auto again = load_node_identity(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->node_id, id->node_id) << content;
  }
}

TEST(NodeIdentity, ReadErrorStopsInsteadOfReplacingTheKey) {
  TempDir dir;
  // A directory at the path makes reading fail with an operating-system error rather than a parse
  // error.
  std::filesystem::create_directory(dir.path / "node_identity.json");
  auto id = load_node_identity(dir.path / "node_identity.json");
  // A read failure is returned as an error instead of producing a fresh identity that would take
  // the old key's place.
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Is a directory");
}

TEST(CpuThreads, AllocationTable) {
  struct Case {
    const char* file;  // nullptr: no file
    std::uint64_t max_threads;
    std::size_t allocated;
  };
  // Without a file the expected count keeps 1 and 2 as given, leaves one thread free above that (4
  // gives 3, 16 gives 15) and turns 0 into 1. A file value is clamped into 1..max_threads, so 0
  // gives 1 and 1000 gives 8. A negative, floating-point, quoted or missing value, or trailing
  // text, falls back to the default of 7 for 8 threads.
  const Case cases[] = {
      {nullptr, 1, 1},
      {nullptr, 2, 2},
      {nullptr, 4, 3},
      {nullptr, 16, 15},
      {nullptr, 0, 1},
      {"{\"allocated_threads\": 0}", 8, 1},
      {"{\"allocated_threads\": 1000}", 8, 8},
      {"{\"allocated_threads\": 5}", 8, 5},
      {"{\"allocated_threads\": -2}", 8, 7},
      {"{\"allocated_threads\": 3.0}", 8, 7},
      {"{\"allocated_threads\": \"4\"}", 8, 7},
      {"{}", 8, 7},
      {"{\"allocated_threads\": 2} trailing", 8, 7},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) testing::put(dir.path, "cpu_threads.json", c.file);
    EXPECT_EQ(load_cpu_threads(dir.path / "cpu_threads.json", c.max_threads), c.allocated)
        << (c.file ? c.file : "(none)") << " max " << c.max_threads;
    // Loading also sets the process-wide compute thread count, which each case checks right after.
    EXPECT_EQ(common::compute_threads(), c.allocated);
  }
}

// A node state with only what the setters touch.
std::shared_ptr<NodeState> bare_state(const std::filesystem::path& dir) {
  auto s = std::make_shared<NodeState>();
  s->data_dir = dir;
  // Eight host threads give set_cpu_threads its upper clamp.
  s->host_facts.max_threads = 8;
  // Starts at 7, so a set to 1 or 8 is a visible change.
  s->allocated_thread_count = std::make_shared<std::atomic<std::size_t>>(7);
  s->mobile_policy = std::make_shared<common::Guarded<common::MobileContributorPolicy>>(default_mobile_policy());
  s->operator_account = std::make_shared<common::Guarded<std::optional<std::string>>>();
  return s;
}

TEST(CpuThreads, SetClampsStoresAndWrites) {
  TempDir dir;
  auto s = bare_state(dir.path);
  // Zero is raised to one, and that result is stored in the state, applied to the global thread
  // count and written to cpu_threads.json.
  EXPECT_EQ(set_cpu_threads(*s, 0), 1u);
  EXPECT_EQ(s->allocated_threads(), 1u);
  EXPECT_EQ(common::compute_threads(), 1u);
  EXPECT_EQ(testing::slurp(dir.path / "cpu_threads.json"), "{\n  \"allocated_threads\": 1\n}");
  // 99 is cut to the host's 8 threads, and the file then written loads back as 8.
  EXPECT_EQ(set_cpu_threads(*s, 99), 8u);
  EXPECT_EQ(load_cpu_threads(dir.path / "cpu_threads.json", 8), 8u);
}

TEST(MobilePolicy, LoadTable) {
  const auto builtin = default_mobile_policy();
  // Fields run form factor, network policy, power policy, monthly cellular cap, battery floor,
  // thermal limit and allocated cores, the same order the array form of the file uses.
  common::MobileContributorPolicy custom{common::FormFactor::Laptop, common::NetworkPolicy::AnyNetwork,
                                         common::PowerPolicy::AllowBattery, std::nullopt, 35, 70.5f, 6};
  struct Case {
    const char* file;
    common::MobileContributorPolicy expected;
  };
  // A file may be the keyed object or the positional array; trailing text, an unknown form factor
  // such as Tablet, or a partial object all fall back to the built-in policy instead of an error.
  const Case cases[] = {
      {nullptr, builtin},
      {"{\"form_factor\":\"Laptop\",\"network_policy\":\"AnyNetwork\",\"power_policy\":\"AllowBattery\","
       "\"monthly_cellular_cap_mb\":null,\"min_battery_floor_pct\":35,\"max_thermal_limit_c\":70.5,"
       "\"allocated_cores\":6}",
       custom},
      {"[\"Laptop\",\"AnyNetwork\",\"AllowBattery\",null,35,70.5,6]", custom},
      {"[\"Laptop\",\"AnyNetwork\",\"AllowBattery\",null,35,70.5,6] extra", builtin},
      {"{\"form_factor\":\"Tablet\",\"network_policy\":\"AnyNetwork\",\"power_policy\":\"AllowBattery\","
       "\"monthly_cellular_cap_mb\":null,\"min_battery_floor_pct\":35,\"max_thermal_limit_c\":70.5,"
       "\"allocated_cores\":6}",
       builtin},
      {"{\"form_factor\":\"Laptop\"}", builtin},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) testing::put(dir.path, "mobile_policy.json", c.file);
    EXPECT_EQ(load_mobile_policy(dir.path / "mobile_policy.json"), c.expected) << (c.file ? c.file : "(none)");
  }
}

TEST(MobilePolicy, SetWritesTheFileForm) {
  TempDir dir;
  auto s = bare_state(dir.path);
  auto p = default_mobile_policy();
  // Clearing the cap shows that an empty optional is written as null.
  p.monthly_cellular_cap_mb.reset();
  set_mobile_policy(*s, p);
  EXPECT_EQ(get_mobile_policy(*s), p);
  // Keys are written in field order with two-space indents, a whole-number float keeps its ".0",
  // and there is no trailing newline.
  EXPECT_EQ(testing::slurp(dir.path / "mobile_policy.json"),
            "{\n  \"form_factor\": \"Desktop\",\n  \"network_policy\": \"WiFiOnly\",\n  \"power_policy\": "
            "\"ChargingOnly\",\n  \"monthly_cellular_cap_mb\": null,\n  \"min_battery_floor_pct\": 20,\n  "
            "\"max_thermal_limit_c\": 42.0,\n  \"allocated_cores\": 2\n}");
  // The written file reads back to the same policy.
  EXPECT_EQ(load_mobile_policy(dir.path / "mobile_policy.json"), p);
}

TEST(OperatorAccount, LoadTrimsAndTreatsBlankAsAbsent) {
  TempDir dir;
  auto path = dir.path / "operator_account.txt";
  // A missing file means no account.
  EXPECT_EQ(load_operator_account(path), std::nullopt);
  // Whitespace alone also counts as no account.
  testing::put(dir.path, "operator_account.txt", " \n\t ");
  EXPECT_EQ(load_operator_account(path), std::nullopt);
  // Trimming covers Unicode spaces such as U+3000 as well as the trailing newline.
  testing::put(dir.path, "operator_account.txt", "\u3000user:alice\n");
  EXPECT_EQ(load_operator_account(path), "user:alice");
}

TEST(OperatorAccount, SetFiltersAndWritesOnlyChanges) {
  TempDir dir;
  auto s = bare_state(dir.path);
  auto path = dir.path / "operator_account.txt";
  // Each refused id, and blank input, leaves the account unset and writes no file.
  for (const char* refused : {"guest", "anonymous", "reserve:central", "account:founder_sovereign", "   "}) {
    set_operator_account(*s, refused);
    EXPECT_EQ(get_operator_account(*s), std::nullopt) << refused;
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Surrounding spaces are trimmed before the id is stored and then written without a newline.
  set_operator_account(*s, "  user:bob  ");
  EXPECT_EQ(get_operator_account(*s), "user:bob");
  EXPECT_EQ(testing::slurp(path), "user:bob");
  std::filesystem::remove(path);
  set_operator_account(*s, "user:bob");  // same id: nothing written
  EXPECT_FALSE(std::filesystem::exists(path));
  // The refusal is case-sensitive: "Guest" is accepted and written.
  set_operator_account(*s, "Guest");
  EXPECT_EQ(get_operator_account(*s), "Guest");
  EXPECT_EQ(testing::slurp(path), "Guest");
}

}  // namespace
}  // namespace tolvex::node
