/*
 * Tests the per-job scratch sandbox: prepare_job_sandbox makes an empty private directory under a
 * root, the sandbox reports its environment, limits and disk usage, and finish or destruction
 * removes the directory. The fixture keeps a temporary root with an "outside" directory beside the
 * scratch directories. That directory is the target of planted links, so the tests can show that
 * nothing outside is counted or deleted. Files are made sparse, so sizes at the 256 MiB limit cost
 * no disk space. The last test covers remove_stale_scratch_dirs, which clears scratch directories
 * left behind by earlier runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "policy/job_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::policy {
namespace {

namespace fs = std::filesystem;

// The scratch disk limit, 256 MiB; the over-limit message prints it as 268435456.
constexpr std::uint64_t kLimit = 268'435'456;

class JobSandboxTest : public ::testing::Test {
 protected:
  // outside_ lies under the temporary root, so removing the root also cleans it up.
  void SetUp() override { fs::create_directories(outside_); }

  // A sparse file: its length counts, its disk use is nil.
  static void sparse(const fs::path& file, std::uint64_t bytes) {
    // Opening and closing creates or truncates the file; resize_file then extends it without
    // writing data.
    std::ofstream(file).close();
    fs::resize_file(file, bytes);
  }
  std::vector<std::string> root_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    // Sorted so that listings compare equal whatever order the directory yields.
    std::sort(names.begin(), names.end());
    return names;
  }

  tolvex::testing::TempDir scratch_;
  fs::path root_ = scratch_.path;
  fs::path outside_ = root_ / "outside";
};

TEST_F(JobSandboxTest, PreparesAnEmptyPrivateDirectory) {
  // Leftovers from an earlier run of the same job, nested a level deep, must not survive
  // preparation.
  fs::create_directories(root_ / "scratch_job-1" / "old");
  sparse(root_ / "scratch_job-1" / "old" / "left.bin", 10);

  auto sandbox = prepare_job_sandbox(root_, "job-1");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().to_string();
  // The scratch directory is the root plus "scratch_" and the job id.
  const fs::path dir = root_ / "scratch_job-1";
  EXPECT_EQ(sandbox->scratch_dir(), dir);
  EXPECT_TRUE(fs::is_empty(dir));
  // Only the owner gets any access: mode 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The job sees four variables, among them its id and its scratch path.
  const std::map<std::string, std::string> env = {{"OMP_NUM_THREADS", "4"},
                                                  {"PYTHONUNBUFFERED", "1"},
                                                  {"TOLVEX_JOB_ID", "job-1"},
                                                  {"TOLVEX_SCRATCH_DIR", dir.string()}};
  EXPECT_EQ(sandbox->env(), env);
  EXPECT_EQ(sandbox->max_scratch_bytes(), kLimit);
  // The memory cap is 2 GiB.
  EXPECT_EQ(sandbox->max_memory_bytes(), 2'147'483'648u);
  // A fresh directory measures zero bytes.
  EXPECT_EQ(sandbox->scratch_usage().value(), 0u);

  // A second preparation for the same job wipes the first one's files.
  sparse(dir / "a.bin", 5);
  auto again = prepare_job_sandbox(root_, "job-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(JobSandboxTest, RefusesJobIdsThatLeaveTheRoot) {
  fs::create_directories(root_ / "scratch_a" / "b");
  sparse(root_ / "scratch_a" / "b" / "keep.bin", 1);
  const std::vector<std::string> before = root_entries();
  // Each id holds a separator, a parent step, an absolute path or a NUL byte; "a/b" would name the
  // existing scratch_a/b, so refusing it is what keeps keep.bin from being wiped.
  for (const std::string& id : std::vector<std::string>{"a/b", "a\\b", "../outside", "/etc", std::string("a\0b", 3)}) {
    auto sandbox = prepare_job_sandbox(root_, id);
    ASSERT_FALSE(sandbox.has_value()) << id;
    EXPECT_EQ(sandbox.error().kind, SandboxError::Kind::InitFailed);
    EXPECT_TRUE(sandbox.error().to_string().starts_with("Failed to initialize sandbox directory: "));
  }
  // A refused id must leave the root exactly as it was.
  EXPECT_EQ(root_entries(), before);
  EXPECT_TRUE(fs::exists(root_ / "scratch_a" / "b" / "keep.bin"));
}

TEST_F(JobSandboxTest, ScratchCeiling) {
  struct File {
    const char* path;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<std::uint64_t> over;  // the usage reported when over the limit
  };
  // The limit is inclusive: usage equal to it passes and one byte more fails. Usage is summed over
  // all files, subdirectories included, and the error reports the total.
  const Case cases[] = {
      {"exactly the limit", {{"a.bin", kLimit}}, std::nullopt},
      {"split exactly at the limit", {{"a.bin", kLimit - 100}, {"b.bin", 100}}, std::nullopt},
      {"one byte over", {{"a.bin", kLimit + 1}}, kLimit + 1},
      {"over in two files", {{"a.bin", kLimit}, {"b.bin", 1}}, kLimit + 1},
      {"subdirectories count", {{"a.bin", kLimit}, {"sub/deeper/b.bin", 1}}, kLimit + 1},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the same job id, which works because finish removes the directory.
    auto sandbox = prepare_job_sandbox(root_, "job-limit");
    ASSERT_TRUE(sandbox.has_value());
    for (const auto& f : c.files) {
      fs::path p = sandbox->scratch_dir() / f.path;
      fs::create_directories(p.parent_path());
      sparse(p, f.bytes);
    }
    const fs::path dir = sandbox->scratch_dir();
    // finish consumes the sandbox, measures its usage and removes the directory.
    auto finished = std::move(*sandbox).finish();
    if (c.over) {
      ASSERT_FALSE(finished.has_value());
      EXPECT_EQ(finished.error().kind, SandboxError::Kind::ResourceLimitExceeded);
      EXPECT_EQ(finished.error().to_string(),
                "Resource limit exceeded: Sandbox scratch disk usage (" + std::to_string(*c.over) +
                    " bytes) exceeded limit (268435456 bytes)");
    } else {
      EXPECT_TRUE(finished.has_value()) << finished.error().to_string();
    }
    EXPECT_FALSE(fs::exists(dir));  // removed either way
  }
}

TEST_F(JobSandboxTest, SymbolicLinksAreNeitherCountedNorFollowed) {
  // Each target is twice the limit, so following any link would push usage over it.
  sparse(outside_ / "big.bin", kLimit * 2);
  fs::create_directories(outside_ / "dir");
  sparse(outside_ / "dir" / "big.bin", kLimit * 2);

  // A link planted where the scratch directory will be is replaced, not followed.
  fs::create_directory_symlink(outside_, root_ / "scratch_job-2");
  auto sandbox = prepare_job_sandbox(root_, "job-2");
  ASSERT_TRUE(sandbox.has_value());
  // The planted link was removed and a real directory made in its place.
  EXPECT_FALSE(fs::is_symlink(sandbox->scratch_dir()));
  EXPECT_TRUE(fs::exists(outside_ / "big.bin"));

  fs::create_symlink(outside_ / "big.bin", sandbox->scratch_dir() / "file-link");
  fs::create_directory_symlink(outside_ / "dir", sandbox->scratch_dir() / "dir-link");
  sparse(sandbox->scratch_dir() / "own.bin", 7);
  // Only own.bin's 7 bytes count; the two links add nothing, though their targets are twice the
  // limit.
  EXPECT_EQ(sandbox->scratch_usage().value(), 7u);
  EXPECT_TRUE(std::move(*sandbox).finish().has_value());
  // Finishing removes the links themselves, not the files they point to.
  EXPECT_TRUE(fs::exists(outside_ / "big.bin"));
  EXPECT_TRUE(fs::exists(outside_ / "dir" / "big.bin"));

  // The scratch directory swapped for a link by the job: nothing behind it is measured or removed.
  auto swapped = prepare_job_sandbox(root_, "job-3");
  ASSERT_TRUE(swapped.has_value());
  fs::remove(swapped->scratch_dir());
  fs::create_directory_symlink(outside_, swapped->scratch_dir());
  // The link at the scratch path is not followed, so usage is zero.
  EXPECT_EQ(swapped->scratch_usage().value(), 0u);
  EXPECT_TRUE(std::move(*swapped).finish().has_value());
  // symlink_status shows the link itself is gone, not merely that its target is unreachable.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "scratch_job-3")));
  EXPECT_TRUE(fs::exists(outside_ / "big.bin"));
}

TEST_F(JobSandboxTest, LifecycleRemovesTheDirectory) {
  {
    auto sandbox = prepare_job_sandbox(root_, "job-discard");
    ASSERT_TRUE(sandbox.has_value());
    sparse(sandbox->scratch_dir() / "x.bin", 3);
    JobSandbox moved = std::move(*sandbox);  // the moved-from sandbox owns nothing
    // Destroying the moved-from sandbox must leave the files alone, as the next check shows.
    sandbox = std::unexpected(SandboxError{});
    EXPECT_TRUE(fs::exists(root_ / "scratch_job-discard" / "x.bin"));
  }
  // Leaving the scope destroys the moved-to sandbox, which removes the directory without finish
  // being called.
  EXPECT_FALSE(fs::exists(root_ / "scratch_job-discard"));

  auto gone = prepare_job_sandbox(root_, "job-gone");
  ASSERT_TRUE(gone.has_value());
  // A directory that is already gone measures as zero, and finish still succeeds.
  fs::remove_all(gone->scratch_dir());
  EXPECT_EQ(gone->scratch_usage().value(), 0u);
  EXPECT_TRUE(std::move(*gone).finish().has_value());

  // A missing root is created.
  auto nested = prepare_job_sandbox(root_ / "data" / "dir", "job-4");
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "dir" / "scratch_job-4"));
}

// What a node that died mid-job left: only directories directly in the root
// named for a job id this system makes go, and nothing a link points at.
TEST_F(JobSandboxTest, StaleScratchDirectoriesOfJobsAreRemoved) {
  // Stale directories are named scratch_job- followed by exactly 32 lower-case hex digits.
  const std::string hex(32, 'a');
  const std::string job = "scratch_job-" + hex;
  const std::string job2 = "scratch_job-0123456789abcdef0123456789abcdef";
  sparse(outside_ / "precious.bin", 5);
  fs::create_directories(root_ / job / "deeper");
  sparse(root_ / job / "deeper" / "left.bin", 10);
  // A link inside a stale directory points to outside_, whose file must survive the cleanup.
  fs::create_directory_symlink(outside_, root_ / job / "link-out");
  fs::create_directory(root_ / job2);
  fs::create_directory_symlink(outside_, root_ / ("scratch_job-" + std::string(32, 'b')));  // a link, not ours
  std::ofstream(root_ / ("scratch_job-" + std::string(32, 'c'))).close();                 // a file
  // Each of these is kept: a short id, upper-case hex, 31 or 33 digits, another prefix, unrelated
  // names, and a matching name one level down.
  for (const std::string& kept : std::vector<std::string>{"scratch_job-1", "scratch_job-" + std::string(32, 'A'),
                                  "scratch_job-" + std::string(31, 'a'), "scratch_job-" + std::string(33, 'a'),
                                  "scratch_" + hex, "scratch_p2p-job", "models", "sub/" + job})
    fs::create_directories(root_ / kept);

  // Only job and job2 are real directories with matching names directly in the root, so two are
  // removed.
  EXPECT_EQ(remove_stale_scratch_dirs(root_), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / job)));
  EXPECT_FALSE(fs::exists(root_ / job2));
  EXPECT_TRUE(fs::exists(outside_ / "precious.bin")) << "a link inside is removed, not followed";
  EXPECT_EQ(root_entries(),
            (std::vector<std::string>{"models", "outside", "scratch_" + hex, "scratch_job-1",
                                      "scratch_job-" + std::string(32, 'A'), "scratch_job-" + std::string(31, 'a'),
                                      "scratch_job-" + std::string(33, 'a'), "scratch_job-" + std::string(32, 'b'),
                                      "scratch_job-" + std::string(32, 'c'), "scratch_p2p-job", "sub"}));
  EXPECT_TRUE(fs::is_symlink(root_ / ("scratch_job-" + std::string(32, 'b'))));
  EXPECT_TRUE(fs::is_directory(root_ / "sub" / job));
  // A root that does not exist yields zero rather than an error.
  EXPECT_EQ(remove_stale_scratch_dirs(root_ / "missing"), 0u);
}

}  // namespace
}  // namespace tolvex::policy
