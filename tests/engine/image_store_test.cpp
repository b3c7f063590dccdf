// The size budget of the generated-images directory: past it the oldest
// pictures go first, never the one just written; files found at start are
// aged by their modification time; other files are left alone; concurrent
// writers leave a total that matches the directory.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/image_store.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::engine {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::TempDir;

std::string png(int i) { return fmt::format("tolvex-{:016x}.png", i); }
std::string svg(int i) { return fmt::format("vec-{:016x}.svg", i); }

class ImageBudget : public ::testing::Test {
 protected:
  // Writes `size` bytes under `name`, dated `minutes_ago` minutes back.
  void place(const std::string& name, std::size_t size, int minutes_ago = 0) {
    testing::put(dir.path, name, std::string(size, 'x'));
    fs::last_write_time(dir.path / name, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
  }
  std::vector<std::string> present() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
};

TEST_F(ImageBudget, OldestGoFirstAndTheNewestStays) {
  // Found at start, listed here out of age order: the oldest is svg(2).
  place(png(1), 30, 20);
  place(svg(2), 30, 30);
  place(png(3), 30, 10);
  place("notes.txt", 500, 40);  // not a picture: neither counted nor removed
  ImageStore store(dir.path, 100);

  struct Step {
    const char* what;
    std::string name;
    std::size_t size;
    std::vector<std::string> left;  // pictures left afterwards, sorted
    std::uint64_t total;
  };
  const Step steps[] = {
      {"first write scans; the oldest found file goes", png(4), 30, {png(1), png(3), png(4)}, 90},
      {"a rewrite counts once and becomes the newest", png(1), 50, {png(1), png(4)}, 80},
      {"within the budget nothing goes", svg(5), 20, {png(1), png(4), svg(5)}, 100},
      {"one picture over the budget clears the others", png(6), 400, {png(6)}, 400},
      {"then the next one takes its place", svg(7), 10, {svg(7)}, 10},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    place(s.name, s.size);
    store.written(s.name);
    std::vector<std::string> want = s.left;
    want.push_back("notes.txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(present(), want);
    EXPECT_EQ(store.total_bytes(), s.total);
  }
  // Names that are not a picture's, and pictures that are not there, change nothing.
  for (const std::string& name : {std::string("notes.txt"), std::string("../x.png"), png(99)}) {
    store.written(name);
    EXPECT_EQ(store.total_bytes(), 10u) << name;
  }
}

TEST_F(ImageBudget, ConcurrentWritersKeepTheTotalTrue) {
  constexpr int kThreads = 8, kEach = 40;
  constexpr std::uint64_t kBudget = 2000;
  ImageStore store(dir.path, kBudget);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = png(t * 1000 + i);
        testing::put(dir.path, name, std::string(50 + t, 'x'));
        store.written(name);
      }
    });
  for (auto& w : writers) w.join();
  std::uint64_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) on_disk += fs::file_size(e.path());
  EXPECT_EQ(store.total_bytes(), on_disk);
  EXPECT_LE(on_disk, kBudget);
  EXPECT_GT(on_disk, kBudget - 100);  // only as much went as the budget needed
}

}  // namespace
}  // namespace tolvex::engine
