// File helpers and a coroutine runner for the evolution tests.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvex::evolution::test {

namespace fs = std::filesystem;

using tolvex::testing::slurp;
using tolvex::testing::TempDir;

inline void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Names of the directory's entries, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// While alive, no file of this process may grow past `bytes` (writes past it
// fail with EFBIG instead of raising SIGXFSZ): a disk that fills mid-write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Runs a coroutine to completion on a fresh io_context (kept running while
// the coroutine works on another executor).
template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) {
    out = std::move(v);
    guard.reset();
  });
  io.run();
  return std::move(*out);
}

}  // namespace tolvex::evolution::test
