#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/file_io.hpp"

namespace tolvex::common {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tolvex-fileio-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FileIo, AtomicWriteReplacesContentSetsModeAndLeavesNoTemporary) {
  TempDir dir;
  auto file = dir.path / "secret.json";
  ASSERT_TRUE(write_file_atomic(file, "old", 0644));
  ::chmod(file.c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(file, "new content", 0600));
  EXPECT_EQ(read_file(file).value(), "new content");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(FileIo, ErrorsAreReported) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir.path).error(), std::errc::is_a_directory);
  EXPECT_FALSE(write_file_atomic(dir.path / "no" / "such" / "dir", "x"));
}

}  // namespace
}  // namespace tolvex::common
