/*
 * Runs the built node binary as a child process and checks what it prints and serves at start. The
 * checks cover the headless banner and a node id that stays the same over two runs on one data
 * directory, the raise of its open-files limit, the exit on an unusable data directory or
 * argument, the seed, self-test and demo modes, and the full self-test report. Each test reads
 * standard output until the gateway block, which is the last thing a start prints. Output is
 * compared only after mask has replaced per-run ids, keys and hardware text.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>

#include "common/deployment.hpp"
#include "integration/node_process.hpp"
#include "support/http_reply.hpp"

namespace tolvex::integration {
namespace {

// The banner's rule line of 66 '=' characters, shared by every expected transcript here.
const std::string kRule(66, '=');
const std::string kGatewayEnd = "Remote Phone/LAN:";

// NodeProcess hands only these variables to execve, so the node sees no other environment. The
// dashboard path appears word for word in the headless banner.
std::map<std::string, std::string> base_env() {
  // A seed without contributors gives its jobs up after 201 dispatch ticks of 1 ms.
  return {{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}, {"TOLVEX_DISPATCH_TICK_MS", "1"}};
}

// Blanks values that differ per run or per machine so transcripts compare exactly. "node-" plus 32
// hex digits becomes "node-<id>", any run of 64 hex digits becomes "<key>", and the rest of the
// hardware line becomes "<hw>" while the $1 group keeps its label and padding.
std::string mask(std::string text) {
  text = std::regex_replace(text, std::regex("node-[0-9a-f]{32}"), "node-<id>");
  text = std::regex_replace(text, std::regex("[0-9a-f]{64}"), "<key>");
  text = std::regex_replace(text, std::regex("(Hardware Detected: +)[^\n]*"), "$1<hw>");
  return text;
}

// The first node id in the output, or an empty string when there is none.
std::string node_id_in(const std::string& out) {
  std::smatch m;
  std::regex_search(out, m, std::regex("node-[0-9a-f]{32}"));
  return m.str();
}

std::string gateway(std::uint16_t port) {
  auto p = std::to_string(port);
  return kRule + "\n   TOLVEX Web Gateway & REST API Server Active\n   Local Desktop URL:  http://localhost:" + p +
         "\n   Remote Phone/LAN:   http://0.0.0.0:" + p + "\n" + kRule + "\n\n";
}

TEST(NodeStart, HeadlessBannersAnswerAndStableIdentity) {
  TempDir tmp;
  const auto data = tmp.path / "data";
  const auto port = testing::closed_port();
  std::string first_id;
  // Two starts on one data directory: the second must load the identity the first stored rather
  // than make a new one.
  for (int run = 0; run < 2; ++run) {
    // Scoped to one pass, so the destructor kills the first node before the second binds the same
    // port.
    NodeProcess node({"--headless", "--data-dir", data.string(), "--port", std::to_string(port)}, base_env(),
                     tmp.path / "stderr.txt");
    std::string out = node.read_until(gateway(port));
    const std::string expected =
        kRule + "\n   TOLVEX Node Daemon Active (v0.1 Mainnet Release)\n   Network: tolvex-mainnet-v0.1 | Domain: " +
        deployment::kWebDomain + "\n" + kRule +
        "\n[*] Local Node ID:                 node-<id>\n"
        "[*] Cryptographic Node Public Key: <key>\n"
        "[*] Hardware Detected:             <hw>\n"
        "[*] AI Constitution:               All Rules Machine-Enforced\n"
        "[*] Double-Entry Ledger:           WAL Journal Synchronized\n"
        "[*] Execution Mode:               HEADLESS CLI MODE (Server/Docker)\n"
        "[+] Node Status:                   ONLINE | Standing by for workloads\n" +
        kRule + "\n\n[*] Web Dashboard Path:            /no/dashboard\n[+] Tolvex Local Web Service Online on Port " +
        std::to_string(port) + "\n" + gateway(port);
    EXPECT_EQ(mask(out), expected);
    // A fresh connection after the banner shows the server really answers, not only that it
    // printed.
    EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.1 200 OK\r\n"));
    if (run == 0)
      first_id = node_id_in(out);
    else
      EXPECT_EQ(node_id_in(out), first_id);
  }
}

// A connection sending a file holds two descriptors: a node started with a
// soft open-files limit below its hard limit raises it to the hard limit.
TEST(NodeStart, RaisesItsOpenFilesLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit low = own;
  // Half the hard limit, so a raise is visible: a hard limit of 1048576 gives a soft limit of
  // 524288.
  low.rlim_cur = own.rlim_max / 2;
  TempDir tmp;
  const auto port = testing::closed_port();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // the node inherits it
  NodeProcess node({"--headless", "--data-dir", (tmp.path / "data").string(), "--port", std::to_string(port)},
                   base_env(), tmp.path / "stderr.txt");
  ::setrlimit(RLIMIT_NOFILE, &own);
  // The gateway block means start-up, where the raise happens, is over; stderr is shown on
  // failure.
  ASSERT_NE(node.read_until(gateway(port)).find(gateway(port)), std::string::npos) << node.error_text();
  rlimit seen{};
  // With a null new limit, prlimit only reads the child's current soft and hard limits.
  ASSERT_EQ(::prlimit(node.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, own.rlim_max);
  EXPECT_EQ(seen.rlim_max, own.rlim_max);
}

TEST(NodeStart, DataDirectoryOnARegularFileStops) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  NodeProcess node({"--data-dir", (tmp.path / "file").string(), "--port", std::to_string(testing::closed_port())},
                   base_env(), tmp.path / "stderr.txt");
  // This start has no --headless flag, and the bad path must still end it with status 101.
  EXPECT_EQ(node.wait(), 101);
  EXPECT_EQ(node.error_text(), "Failed to create data directory: File exists\n");
  // The child has exited, so the pipe is at end of output and read_until returns what it holds,
  // which is nothing.
  EXPECT_EQ(node.read_until("never"), "");

  // A lone 0xff byte as an argument, which the node must refuse as text that is not valid UTF-8.
  NodeProcess bad_argument({"--data-dir", (tmp.path / "d").string(), "\xff"}, base_env(), tmp.path / "stderr2.txt");
  EXPECT_EQ(bad_argument.wait(), 101);
  EXPECT_NE(bad_argument.error_text().find("not valid UTF-8"), std::string::npos);
  // The argument check comes before directory creation, so the data directory is never made.
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "d"));
}

TEST(NodeStart, SeedAndSelfTestModesServe) {
  struct Case {
    std::vector<std::string> flags;
    std::string expected_line;
  };
  // Each case names one line that only its mode prints; the rest of the output is only required to
  // reach the gateway block.
  const Case cases[] = {
      {{"--seed", "--headless"},
       std::string("[*] Execution Mode:               DEDICATED SEED BOOTSTRAP NODE (") + deployment::kSeedHost + ")\n"},
      {{"--self-test", "--seed"},
       "\n[2] User Registered: Test Account (Welcome Grant: 1000 Credits)\n"
       "    Contributor Registered: Test Worker (GPU Node)\n"},
      {{"--demo"}, "\n[5] Daily Settlement Swept: 0 Credits\n\n[6] Loan Tranche Disbursed: 1000 Credits\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto port = testing::closed_port();
    auto args = c.flags;
    // Mode flags come first, then the data directory and port that every case shares.
    args.insert(args.end(), {"--data-dir", (tmp.path / "data").string(), "--port", std::to_string(port)});
    NodeProcess node(args, base_env(), tmp.path / "stderr.txt");
    std::string out = node.read_until(gateway(port));
    EXPECT_NE(out.find(c.expected_line), std::string::npos) << out;
    EXPECT_NE(out.find(gateway(port)), std::string::npos) << out;
    EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// The whole self-test report on a fresh data directory, with its ids, keys and
// the data directory masked. Without model files the two jobs end in their
// errors (an ordinary node runs both itself; the seed runs none), the mining
// probe is refused, and the refusal is the one job the history records.
TEST(NodeStart, SelfTestTranscript) {
  const std::string head = kRule + "\n   TOLVEX v0.1 \u2014 Internal System Invariant Verification\n" + kRule +
                           "\n\n[1] Node Initialized: node-<id>\n    Public Key: <key>\n"
                           "\n[2] User Registered: Test Account (Welcome Grant: 1000 Credits)\n"
                           "    Contributor Registered: Test Worker (GPU Node)\n";
  const std::string tail =
      "\n[5] Daily Settlement Swept: 0 Credits\n"
      "\n[6] Loan Tranche Disbursed: 1000 Credits\n"
      "\n[7] Anti-Mining Policy Test (Rule 43): Blocked = true\n\n" +
      kRule + "\n   System Verification Complete: All Invariants Valid!\n" + kRule + "\n\n";
  const std::string no_model =
      "Err(\"Neural Inference Error: Local neural model weights (Llama-3.2-1B-Tolvex.gguf) not found in "
      "<data>/models. Wait for P2P mesh download to complete or place the GGUF file in the models directory.\")";
  const std::string no_contributor =
      "Err(\"[TOLVEX P2P Mesh] No active contributor nodes (computer or mobile) are currently available on the "
      "network to process this compute workload. The Seed VPS operates strictly as a zero-compute coordinator and "
      "router. Please connect a desktop or mobile contributor node.\")";
  // One report for an ordinary node and one for a seed; only the text both jobs end with differs.
  const struct {
    std::vector<std::string> flags;
    std::string job_outcome;
  } cases[] = {{{"--self-test"}, no_model}, {{"--self-test", "--seed"}, no_contributor}};
  for (const auto& c : cases) {
    TempDir tmp;
    const auto data = tmp.path / "data";
    const auto port = testing::closed_port();
    auto args = c.flags;
    args.insert(args.end(), {"--data-dir", data.string(), "--port", std::to_string(port)});
    NodeProcess node(args, base_env(), tmp.path / "stderr.txt");
    std::string out = node.read_until(gateway(port));
    // Keeps only the report by cutting the output at the dashboard line.
    out = out.substr(0, out.find("[*] Web Dashboard Path:"));
    // Turns each occurrence of the data path into "<data>". The replacement never contains the
    // path, so the loop ends.
    for (std::size_t at; (at = out.find(data.string())) != std::string::npos;)
      out.replace(at, data.string().size(), "<data>");
    EXPECT_EQ(mask(out), head + "\n[3] Pure BYOH Execution: " + c.job_outcome +
                             "\n\n[4] Network Compute Execution: " + c.job_outcome + "\n" + tail);

    // The status API must agree with the report: its history holds exactly one entry, the probe
    // blocked in step 7, marked FAILED.
    const json::Value status = testing::Reply::parse(http_get(port, "/api/status")).body;
    const json::Value* history = status.find("job_history");
    ASSERT_TRUE(history && history->is_array()) << status.dump();
    ASSERT_EQ(history->as_array().size(), 1u);
    EXPECT_EQ(*history->as_array()[0].get_string("type"), "Policy Blocked (Confidential Query)");
    EXPECT_EQ(*history->as_array()[0].get_string("status"), "FAILED");
  }
}

}  // namespace
}  // namespace tolvex::integration
