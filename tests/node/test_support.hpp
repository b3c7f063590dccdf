/*
 * Small filesystem helpers for node tests: a temporary directory that is deleted with everything
 * in it when it goes out of scope, and functions to write files, read them back and check their
 * permission bits.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tolvex::node::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tolvex-node-XXXXXX";
    // mkdtemp replaces the X's with a unique suffix and creates the directory with mode 0700.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Writes `content` at root/rel, creating the parents.
inline void put(const std::filesystem::path& root, const std::string& rel, std::string_view content) {
  auto p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  // An existing file is truncated, so put also replaces content.
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // If stat fails, st stays zeroed and the result is 0.
  return st.st_mode & 0777;
}

}  // namespace tolvex::node::testing
