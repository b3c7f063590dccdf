// Files the node sends whole (dashboard files, generated pictures) that are
// there but cannot be opened get an error answer, never an empty page or a
// "not found".
#include <gtest/gtest.h>

#include <string>

#include "engine/image_path.hpp"
#include "support/api_node.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::DescriptorsTaken;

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
