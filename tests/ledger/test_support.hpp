// Shared fixtures of the ledger tests: a scratch directory (on tmpfs when the
// machine has one), a settable clock, injected authorities and a file system
// whose steps can be made to fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/time.hpp"
#include "ledger/file_system.hpp"
#include "ledger/ledger.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::ledger::testing {

namespace fs = std::filesystem;

// Where scratch directories go: tmpfs when the machine has one (the ledger
// syncs its files often).
inline fs::path scratch_root() { return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::size_t line_count(const fs::path& p) {
  std::string t = read_text(p);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

// The process clock, fixed until moved.
struct TestClock {
  static inline common::UtcTime now = common::UtcTime(std::chrono::seconds(1'780'000'000));
  static void install() {
    now = common::UtcTime(std::chrono::seconds(1'780'000'000));
    common::set_clock_for_tests([] { return now; });
  }
  static void advance(std::chrono::nanoseconds d) { now += d; }
  static void reset() { common::set_clock_for_tests({}); }
};

// Test authorities: seeds derived from fixed texts, handles known to the tests.
struct TestAuthority {
  std::string handle;
  std::string seed_hex;
  Authority authority;
};

inline TestAuthority make_test_authority(std::string role, std::string account_id) {
  TestAuthority t;
  t.handle = "Handle-Of-" + role;
  common::Sha256 seed = common::sha256("test seed " + role);
  t.seed_hex = common::hex_encode(seed);
  auto key = common::signing_key_from_seed(seed);
  t.authority = {role, account_id, common::sha256_hex(t.handle), common::verifying_key_hex(key)};
  return t;
}

inline const std::vector<TestAuthority>& test_authorities() {
  static const std::vector<TestAuthority> all{
      make_test_authority("Founder", "1orbwarden"), make_test_authority("Manager", "tolvex_manager"),
      make_test_authority("Monitor", "tolvex_monitor"), make_test_authority("Auditor", "tolvex_auditor")};
  return all;
}

// Wraps the real file system; each switch makes one kind of step fail. Safe
// to use from the saver thread of a SharedLedger.
class FaultyFileSystem : public LedgerFileSystem {
 public:
  std::atomic<bool> fail_replace{false};
  std::atomic<bool> fail_append{false};
  std::atomic<bool> fail_sync{false};
  // An append that writes the first half of its data, then fails (a full disk).
  std::atomic<bool> tear_append{false};
  std::atomic<bool> fail_truncate{false};
  std::atomic<int> replaces{0};
  std::atomic<int> appends{0};
  // Runs at the start of every replace_file, before any switch is read.
  std::function<void()> before_replace;

  Result<std::optional<std::string>> read_file(const fs::path& path) override {
    return posix_file_system()->read_file(path);
  }
  Result<void> replace_file(const fs::path& temporary, const fs::path& target,
                                                std::string_view data) override {
    if (before_replace) before_replace();
    ++replaces;
    if (fail_replace) return std::unexpected(std::error_code(ENOSPC, std::generic_category()));
    return posix_file_system()->replace_file(temporary, target, data);
  }
  Result<void> append(const fs::path& path, std::string_view data) override {
    ++appends;
    if (fail_append) return std::unexpected(std::error_code(EIO, std::generic_category()));
    if (tear_append) {
      (void)posix_file_system()->append(path, data.substr(0, data.size() / 2));
      return std::unexpected(std::error_code(ENOSPC, std::generic_category()));
    }
    return posix_file_system()->append(path, data);
  }
  Result<Tail> tail(const fs::path& path) override { return posix_file_system()->tail(path); }
  Result<void> truncate(const fs::path& path, std::uint64_t size) override {
    if (fail_truncate) return std::unexpected(std::error_code(EIO, std::generic_category()));
    return posix_file_system()->truncate(path, size);
  }
  Result<void> sync_data(const fs::path& path) override {
    if (fail_sync) return std::unexpected(std::error_code(EIO, std::generic_category()));
    return posix_file_system()->sync_data(path);
  }
};

inline LedgerOptions test_options(std::shared_ptr<LedgerFileSystem> file_system = nullptr) {
  LedgerOptions o;
  o.authorities.clear();
  for (const auto& t : test_authorities()) o.authorities.push_back(t.authority);
  o.file_system = std::move(file_system);
  return o;
}

// A scratch directory with a ledger file path, the test clock and test authorities.
class LedgerFixture : public ::testing::Test {
 protected:
  void SetUp() override { TestClock::install(); }
  void TearDown() override {
    TestClock::reset();
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);  // so that the scratch directory can go
  }
  Ledger open_ledger(std::shared_ptr<LedgerFileSystem> file_system = nullptr) {
    auto l = Ledger::open(db, test_options(std::move(file_system)));
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().to_string());
    return std::move(*l);
  }

  tolvex::testing::TempDir scratch{scratch_root()};
  fs::path dir = scratch.path;
  fs::path db = dir / "tolvex_ledger.db";
  fs::path wal = dir / "tolvex_ledger.wal";
  fs::path tmp = dir / "tolvex_ledger.tmp";
};

}  // namespace tolvex::ledger::testing
