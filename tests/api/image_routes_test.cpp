// GET /api/images/<name>: pictures the engine rendered come back byte for byte
// with their type and the image headers; every other name gets the one 404.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "engine/engine_state.hpp"
#include "engine/image_path.hpp"
#include "engine/local_inference.hpp"
#include "node/node_state.hpp"
#include "support/api_node.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::api {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::slurp;

class ImageRoutes : public ::testing::Test, public tolvex::testing::ApiNode {
 protected:
  // Renders a picture with the node's engine and returns the file name the reply links to.
  std::string render(const std::string& prompt, const std::string& style) {
    engine::InferenceSettings s = engine::default_request_settings();
    s.image_style = style;
    auto r = runner.run(engine::run_local_inference(*state->engine, prompt, s));
    EXPECT_TRUE(r.has_value());
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r->text, m, std::regex("/api/images/([a-z0-9.-]+\\.(png|svg))")));
    return m[1].str();
  }
  fs::path images() { return engine::generated_images_dir(*state->engine); }
  static std::string header(const std::string& raw, const std::string& name) {
    const auto at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 4;
    return raw.substr(start, raw.find("\r\n", start) - start);
  }
};

TEST_F(ImageRoutes, ServesRenderedPicturesWithTheirHeaders) {
  struct Case {
    const char* style;
    const char* type;
  };
  for (const Case& c : {Case{"photorealistic", "image/png"}, Case{"vector", "image/svg+xml"}}) {
    SCOPED_TRACE(c.style);
    const std::string name = render("draw a lighthouse at dusk", c.style);
    auto r = call("GET", "/api/images/" + name);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.text, slurp(images() / name));
    EXPECT_EQ(header(r.raw, "Content-Type"), c.type);
    EXPECT_EQ(header(r.raw, "Content-Length"), std::to_string(r.text.size()));
    EXPECT_EQ(header(r.raw, "Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(header(r.raw, "Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(header(r.raw, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(r.raw, "Connection"), "close");
    // Repeated prefixes and surrounding white space are taken off the name.
    EXPECT_EQ(call("GET", "/api/images//api/images/" + name).text, r.text);
  }
}

// A picture goes out as a range of its open file: the reply holds no copy of
// it, so readers that take it slowly cost no picture-sized memory each (anyone
// can plant a large one with a job submit). Its bytes are the head fields in
// their order, then the file.
TEST_F(ImageRoutes, PicturesGoOutAsRangesOfTheirFile) {
  std::string picture(8u << 20, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i % 241);
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c :
       {Case{"tolvex-0123456789abcdef.png", "image/png"}, Case{"vec-0123456789abcdef.svg", "image/svg+xml"}}) {
    SCOPED_TRACE(c.name);
    tolvex::testing::put(images(), c.name, picture);
    const server::Response r = dispatch("GET", std::string("/api/images/") + c.name);
    EXPECT_EQ(r.body_size(), 0u);
    ASSERT_TRUE(r.file.has_value());
    EXPECT_EQ(r.file->offset, 0u);
    EXPECT_EQ(r.file->length, picture.size());
    EXPECT_EQ(call("GET", std::string("/api/images/") + c.name).raw,
              std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                  "\r\nContent-Length: 8388608\r\nAccess-Control-Allow-Origin: *\r\n"
                  "Cache-Control: public, max-age=3600\r\n"
                  "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; sandbox\r\n"
                  "Connection: close\r\n\r\n" +
                  picture);
  }
}

TEST_F(ImageRoutes, OtherNamesAndFilesAreNotFound) {
  const std::string secret = (data_dir() / "secret.png").string();
  std::ofstream(secret) << "outside";
  const std::string valid = "tolvex-0123456789abcdef.png";
  fs::create_symlink(secret, images() / valid);                  // a link out of the directory
  fs::create_directory(images() / "tolvex-aaaaaaaaaaaaaaaa.png");  // not a regular file
  ASSERT_EQ(::mkfifo((images() / "vec-bbbbbbbbbbbbbbbb.svg").c_str(), 0600), 0);  // must not block the reader
  std::ofstream(images() / "notes.txt") << "not a picture name";
  std::ofstream(images() / "pic.SVG") << "<svg/>";
  const char* paths[] = {
      "/api/images/",
      "/api/images/../x.png",
      "/api/images/a%2F..%2Fb.png",
      "/api/images/..%2Fsecret.png",
      "/api/images/notes.txt",
      "/api/images/pic.SVG",
      "/api/images/tolvex-0123456789ABCDEF.png",
      "/api/images/tolvex-0123456789abcdef.png",
      "/api/images/tolvex-aaaaaaaaaaaaaaaa.png",
      "/api/images/vec-bbbbbbbbbbbbbbbb.svg",
      "/api/images/tolvex-cccccccccccccccc.png",  // no such file
  };
  for (const char* path : paths) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.error(), "Generated image not found on this node") << path;
  }
}

}  // namespace
}  // namespace tolvex::api
