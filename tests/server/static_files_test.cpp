// The dashboard file server over a fixture root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/response.hpp"
#include "server/static_files.hpp"
#include "support/streamed_reply.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;

struct Served {
  std::string status_line;
  std::string content_type;
  std::string body;
};

// Splits the streamed reply: the status line is the text before the first CRLF, the content type
// is read after the header name, and the body is everything after the first blank line.
Served serve(std::string_view path, const fs::path& root) {
  const std::string bytes = tolvex::testing::streamed_reply_bytes(serve_static_file(path, root));
  Served s;
  s.status_line = bytes.substr(0, bytes.find("\r\n"));
  auto ct = bytes.find("Content-Type: ");
  // "Content-Type: " is 14 characters, so for "Content-Type: text/css\r\n" found at ct the value
  // starts at ct + 14 and runs to the next CRLF, giving "text/css".
  s.content_type = bytes.substr(ct + 14, bytes.find("\r\n", ct) - ct - 14);
  s.body = bytes.substr(bytes.find("\r\n\r\n") + 4);
  return s;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  // The served root is base/dist, and "outside" sits beside it under base. leak.txt and leakdir
  // therefore lead out of the root, while alias.js links to a file inside it.
  void SetUp() override {
    fs::create_directories(root / "assets");
    fs::create_directories(base / "outside");
    write(root / "index.html", "<html>index</html>");
    write(root / "assets/app.js", "console.log(1)");
    // Kept next to app.js so the table can show that only the lower-case extension maps to
    // JavaScript.
    write(root / "assets/APP.JS", "upper");
    write(root / "assets/style.css", "body{}");
    write(root / "assets/font.woff2", "w2");
    write(root / "favicon.ico", "ico");
    write(root / "photo.jpg", "jpg");
    write(root / "data.json", "{}");
    write(root / "README", "plain");
    write(base / "outside/secret.txt", "secret");
    fs::create_symlink(base / "outside/secret.txt", root / "leak.txt");
    fs::create_symlink(base / "outside", root / "leakdir");
    fs::create_symlink(root / "assets/app.js", root / "alias.js");
  }
  // Binary mode writes the text byte for byte, so the lengths the tests expect match the file
  // sizes.
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

  // Members initialize in declaration order, so scratch exists before base and root are built from
  // its path.
  tolvex::testing::TempDir scratch;
  fs::path base = scratch.path;
  fs::path root = base / "dist";
};

TEST_F(StaticFilesTest, ServesFilesWithTheirTypes) {
  const std::string kIndex = "<html>index</html>";
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/", "text/html", kIndex},
      {"/index.html", "text/html", kIndex},
      {"//index.html", "text/html", kIndex},
      {"/assets/app.js", "application/javascript", "console.log(1)"},
      {"/assets/APP.JS", "application/octet-stream", "upper"},
      {"/assets/style.css", "text/css", "body{}"},
      {"/assets/font.woff2", "font/woff2", "w2"},
      {"/favicon.ico", "image/x-icon", "ico"},
      {"/photo.jpg", "image/jpeg", "jpg"},
      {"/data.json", "application/json", "{}"},
      {"/README", "application/octet-stream", "plain"},
      {"/alias.js", "application/javascript", "console.log(1)"},  // a link that stays inside
      // Unknown paths and directories fall back to the dashboard.
      {"/dashboard/settings", "text/html", kIndex},
      {"/assets", "text/html", kIndex},
      {"/assets/", "text/html", kIndex},
      {"/leakdir/missing.txt", "text/html", kIndex},
  };
  // Each expectation streams the path into its failure message, so a failing case names itself.
  for (const auto& c : cases) {
    auto s = serve(c.path, root);
    EXPECT_EQ(s.status_line, "HTTP/1.1 200 OK") << c.path;
    EXPECT_EQ(s.content_type, c.type) << c.path;
    EXPECT_EQ(s.body, c.body) << c.path;
  }
  // Content-Length 14 is the length of "console.log(1)".
  EXPECT_EQ(tolvex::testing::streamed_reply_bytes(serve_static_file("/assets/app.js", root)),
            "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: 14\r\n"
            "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\nconsole.log(1)");
}

// Files, the index fallback included, go out as ranges of the open file: a
// reply holds no copy of the file, so readers that take it slowly cost no
// file-sized memory each. The bytes sent are the ones a copy gave.
TEST_F(StaticFilesTest, FilesGoOutAsRangesOfTheOpenFile) {
  // 4 << 20 is 4194304, the Content-Length expected below. Filling with i % 253 makes the bytes
  // vary, so a shifted or repeated chunk would not compare equal.
  std::string big(4u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  write(root / "assets/bundle.js", big);
  // Overwriting the index too makes the two fallback cases check ranges of the index file.
  write(root / "index.html", big);
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/assets/bundle.js", "application/javascript"},
      {"/", "text/html"},
      {"/dashboard/settings", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = serve_static_file(c.path, root);
    // An in-memory body of 0 bytes while the file range spans offset 0 to the whole size shows
    // that the content comes only from the open file.
    EXPECT_EQ(r.body_size(), 0u);
    ASSERT_TRUE(r.file.has_value());
    EXPECT_EQ(r.file->offset, 0u);
    EXPECT_EQ(r.file->length, big.size());
    EXPECT_EQ(tolvex::testing::streamed_reply_bytes(r), std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                               "\r\nContent-Length: 4194304\r\nAccess-Control-Allow-Origin: *\r\n"
                               "Connection: close\r\n\r\n" + big);
  }
}

// Malformed paths get "Invalid asset path", while well-formed paths whose link leads out of the
// root get the traversal message. A missing file under leakdir falls back to the index instead
// (see the first test).
TEST_F(StaticFilesTest, RefusesEscapes) {
  const std::string invalid = R"({"error":"Forbidden: Invalid asset path","success":false})";
  const std::string outside = R"({"error":"Forbidden: Path traversal outside root denied","success":false})";
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/../etc/passwd", invalid},
      {"/a/..b", invalid},
      {"/C:/x", invalid},
      {"/assets\\app.js", invalid},
      {std::string("/assets/app.js\0x", 16), invalid},
      {"/leak.txt", outside},
      {"/leakdir/secret.txt", outside},
  };
  for (const auto& c : cases) {
    auto s = serve(c.path, root);
    EXPECT_EQ(s.status_line, "HTTP/1.1 403 Forbidden") << c.path;
    EXPECT_EQ(s.body, c.body) << c.path;
  }
}

// Without an index, every fallback path answers 200 with a plain-text note, yet real files under
// the root are still served.
TEST_F(StaticFilesTest, NoDashboardBuilt) {
  fs::remove(root / "index.html");
  for (const char* path : {"/", "/missing", "/assets"}) {
    auto s = serve(path, root);
    EXPECT_EQ(s.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(s.content_type, "text/plain");
    EXPECT_EQ(s.body, "Tolvex Dashboard UI not found. Build apps/desktop first.");
  }
  EXPECT_EQ(serve("/assets/app.js", root).body, "console.log(1)");
}

}  // namespace
}  // namespace tolvex::server
