// Through a running node: a picture the engine rendered for the node's models
// directory (with the developer tool, the engine's own entry) is served by the
// node byte for byte, with its type and the image headers.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

#include "integration/node_process.hpp"
#include "support/http_reply.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::integration {
namespace {

// Standard output of a command run through the shell (arguments are test-made paths).
std::string run_tool(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(ImageProcess, RenderedPictureIsServedByTheNode) {
  TempDir tmp;
  const auto data = tmp.path / "data";
  const auto port = testing::closed_port();
  NodeProcess node({"--headless", "--data-dir", data.string(), "--port", std::to_string(port)},
                   {{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}}, tmp.path / "stderr.txt");
  node.read_until("Remote Phone/LAN:");
  const std::string tool = (std::filesystem::path(TOLVEX_BINARY_DIR) / "tools" / "tolvex-llm").string();
  const std::string models = (data / "models").string();
  for (const char* style : {"photorealistic", "vector"}) {
    SCOPED_TRACE(style);
    const std::string reply = run_tool("'" + tool + "' run --models-dir '" + models + "' --image-style " + style +
                                       " 'draw a neon city at sunset' 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex("/api/images/((tolvex|vec)-[0-9a-f]{16}\\.(png|svg))")))
        << reply;
    const std::string name = m[1].str();
    auto r = testing::Reply::parse(http_get(port, "/api/images/" + name));
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.text, testing::slurp(data / "models" / "generated_images" / name));
    const std::string type = name.ends_with(".svg") ? "image/svg+xml" : "image/png";
    EXPECT_NE(r.raw.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos);
    EXPECT_NE(r.raw.find("\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; sandbox\r\n"),
              std::string::npos);
  }
  auto missing = testing::Reply::parse(http_get(port, "/api/images/../models/x.png"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "Generated image not found on this node");
}

}  // namespace
}  // namespace tolvex::integration
