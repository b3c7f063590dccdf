// A program the node starts keeps nothing of the node: a connection the node
// closes ends at once, and a node started again on the same port binds it,
// while that program still runs. The program here is the curl of the
// diffusion weights' download, a stand-in that waits until the test lets it go.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "integration/node_process.hpp"
#include "support/http_reply.hpp"
#include "support/net_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The weights' download (its "-o" names "<weights>.download") records its
// process id, then waits (at most two minutes) for the release file; any
// other curl run (the update check) fails at once.
constexpr char kHoldingCurl[] =
    "#!/bin/sh\n"
    "case \"$*\" in *.download*) ;; *) exit 7 ;; esac\n"
    "echo $$ > \"$HOLD_DIR/curl.pid.tmp\" && mv \"$HOLD_DIR/curl.pid.tmp\" \"$HOLD_DIR/curl.pid\"\n"
    "i=0\n"
    "while [ ! -e \"$HOLD_DIR/release\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
    "exit 7\n";

// The stand-in's process group, once it has started; lets it go and stops it on the way out.
class HeldCurl {
 public:
  explicit HeldCurl(fs::path dir) : dir_(std::move(dir)) {
    testing::put(dir_ / "bin", "curl", kHoldingCurl);
    fs::permissions(dir_ / "bin" / "curl", fs::perms::owner_all);
  }
  ~HeldCurl() {
    testing::put(dir_, "release", "");
    if (pid_ > 0) ::kill(-pid_, SIGKILL);  // it runs in a process group of its own
  }
  fs::path bin() const { return dir_ / "bin"; }
  // Waits until the stand-in runs; false when it never started.
  bool started() {
    for (int i = 0; i < 600 && pid_ <= 0; ++i) {
      if (fs::exists(dir_ / "curl.pid")) pid_ = std::stoi(testing::slurp(dir_ / "curl.pid"));
      else std::this_thread::sleep_for(50ms);
    }
    return pid_ > 0;
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST(ChildProcess, HoldsNeitherConnectionsNorTheListener) {
  TempDir tmp;
  HeldCurl curl(tmp.path);
  const auto data = tmp.path / "data";
  const auto port = testing::closed_port();
  const std::map<std::string, std::string> env{{"PATH", curl.bin().string() + ":/usr/bin:/bin"},
                                               {"TOLVEX_DIST_DIR", "/no/dashboard"},
                                               {"HOLD_DIR", tmp.path.string()}};
  const std::vector<std::string> args{"--headless", "--data-dir", data.string(), "--port", std::to_string(port)};
  {
    NodeProcess node(args, env, tmp.path / "stderr-1.txt");
    ASSERT_NE(node.read_until("Remote Phone/LAN:").find("Remote Phone/LAN:"), std::string::npos) << node.error_text();

    // A connection the node has accepted and reads a request from (its first
    // bytes are in) while the download starts on another.
    testing::RawClient waiting(port, 20s);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send("GET /api/models/diffusion-status HTTP/1.1\r\n"));
    testing::RawClient post(port, 20s);
    post.send("POST /api/models/download-diffusion HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    auto started = testing::Reply::parse(post.read_all());
    ASSERT_EQ(started.status, 200) << started.raw;
    EXPECT_TRUE(post.ended_cleanly()) << "the connection stayed open after the reply";
    ASSERT_TRUE(curl.started()) << node.error_text();

    // Answered and closed by the node: the client sees the end at once, not when curl ends.
    waiting.send("Host: localhost\r\nConnection: close\r\n\r\n");
    auto status = testing::Reply::parse(waiting.read_all());
    EXPECT_EQ(status.status, 200) << status.raw;
    EXPECT_TRUE(waiting.ended_cleanly()) << "the connection stayed open after the reply";
    EXPECT_TRUE(curl.running());
  }  // the node is killed; curl runs on

  ASSERT_TRUE(curl.running());
  NodeProcess again(args, env, tmp.path / "stderr-2.txt");
  const std::string out = again.read_until("Remote Phone/LAN:");
  ASSERT_NE(out.find("Remote Phone/LAN:"), std::string::npos) << out << again.error_text();
  EXPECT_TRUE(http_get(port, "/api/models/diffusion-status").starts_with("HTTP/1.1 200 OK\r\n"))
      << again.error_text();
  EXPECT_EQ(again.error_text().find("Address already in use"), std::string::npos) << again.error_text();
  EXPECT_TRUE(curl.running());
}

}  // namespace
}  // namespace tolvex::integration
