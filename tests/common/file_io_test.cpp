#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/file_io.hpp"

namespace tolvex::common {
namespace {
namespace fs = std::filesystem;

TEST(FileIo, AtomicWriteModesAndFailures) {
  fs::path dir = fs::temp_directory_path() / ("tolvex-fileio-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "settings.json";

  ASSERT_TRUE(write_file_atomic(file, "one", 0644));
  ASSERT_TRUE(write_file_atomic(file, "two"));
  EXPECT_EQ(read_text_file(file).value(), "two");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // rewriting narrows an existing file
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left

  // A directory where the file should go: the write fails and leaves no temporary file.
  fs::create_directories(dir / "blocked");
  EXPECT_FALSE(write_file_atomic(dir / "blocked", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  EXPECT_FALSE(read_text_file(dir / "missing"));
  EXPECT_FALSE(read_text_file(dir / "blocked"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvex::common
