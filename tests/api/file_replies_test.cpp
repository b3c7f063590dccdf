// Files the node sends whole (dashboard files, generated pictures) that are
// there but cannot be opened get an error answer, never an empty page or a
// "not found".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/image_path.hpp"
#include "support/api_node.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::api {
namespace {

// While it lives, this process has only `free_left` descriptors free: the soft
// open-files limit is lowered and every free descriptor below it but
// `free_left` is taken. Both are given back when it goes.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int free_left) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < free_left && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

class FileReplies : public ::testing::Test, public tolvex::testing::ApiNode {};

TEST_F(FileReplies, AFileThatIsThereButCannotBeOpenedIsAnError) {
  const std::string picture = "tolvex-0123456789abcdef.png";
  tolvex::testing::put(web_dir(), "index.html", "<html>index</html>");
  tolvex::testing::put(web_dir(), "assets/app.js", "console.log(1)");
  tolvex::testing::put(engine::generated_images_dir(*state->engine), picture, "picture bytes");
  const std::string kDashboard = "Dashboard file could not be opened: Too many open files";
  const std::string kImage = "Generated image could not be opened: Too many open files";
  struct Case {
    std::string path;
    int free_descriptors;
    std::string error;
    std::string body;  // once descriptors are free again
  } cases[] = {
      {"/assets/app.js", 0, kDashboard, "console.log(1)"},
      {"/", 0, kDashboard, "<html>index</html>"},
      {"/dashboard/settings", 0, kDashboard, "<html>index</html>"},  // the index in place of a page
      {"/api/images/" + picture, 0, kImage, "picture bytes"},
      {"/api/images/" + picture, 1, kImage, "picture bytes"},  // its directory opens, the picture does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " with " + std::to_string(c.free_descriptors) + " descriptors free");
    ASSERT_EQ(call("GET", c.path).text, c.body);  // the pools' threads are up before descriptors run out
    tolvex::testing::Reply refused;
    {
      DescriptorsTaken taken(c.free_descriptors);
      refused = call("GET", c.path);
    }
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.error(), c.error);
    const auto served = call("GET", c.path);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.text, c.body);
  }
}

}  // namespace
}  // namespace tolvex::api
