/*
 * Tests the file helpers: an atomic whole-file write that sets the mode and leaves no temporary
 * behind, read errors reported as std::errc values, and set_aside, which renames a file to
 * name.invalid-<seconds> and adds -2, -3 when that name is taken.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_io.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::common {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::TempDir;

TEST(FileIo, AtomicWriteReplacesContentSetsModeAndLeavesNoTemporary) {
  TempDir dir;
  auto file = dir.path / "secret.json";
  ASSERT_TRUE(write_file_atomic(file, "old", 0644));
  ::chmod(file.c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(file, "new content", 0600));
  EXPECT_EQ(read_file(file).value(), "new content");
  EXPECT_EQ(mode_of(file), 0600u);
  // One entry left in the directory means the temporary used for the write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(FileIo, ErrorsAreReported) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir.path).error(), std::errc::is_a_directory);
  // The write fails when the parent directories do not exist.
  EXPECT_FALSE(write_file_atomic(dir.path / "no" / "such" / "dir", "x"));
}

// Files set aside within one second each keep a name of their own: none
// replaces one set aside before it.
TEST(FileIo, SetAsideNeverReplacesAFileSetAsideBefore) {
  TempDir dir;
  const auto file = dir.path / "tokenizer.json";
  const std::string base = file.string() + ".invalid-1700000000";
  for (const std::string& expected : {base, base + "-2", base + "-3"}) {
    const std::string content = "broken " + expected;
    ASSERT_TRUE(write_file_atomic(file, content));
    // The same time is passed each round, so the names collide and the suffix goes from none to -2
    // and then -3; the number in the name is the time passed in.
    auto aside = set_aside(file, 1700000000);
    ASSERT_TRUE(aside) << aside.error().message();
    EXPECT_EQ(aside->string(), expected);
    EXPECT_FALSE(fs::exists(file));
  }
  for (const std::string& name : {base, base + "-2", base + "-3"}) EXPECT_EQ(read_file(name).value(), "broken " + name);
  // With no file left to set aside, the error is no_such_file_or_directory.
  EXPECT_EQ(set_aside(file, 1700000000).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tolvex::common
