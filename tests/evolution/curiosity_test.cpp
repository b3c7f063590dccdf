/*
 * Tests the curiosity source readers and the ingestion cycle built on them. First come the pure
 * helpers: XML element text, white-space collapsing, abstract cutting, the preprint query URL, and
 * picking an unseen candidate from an Atom feed or an encyclopedia summary. The cycle tests then
 * run curiosity_ingestion against a loopback HTTPS server whose routes each test sets. They cover
 * a stored shard, the fall-back to the encyclopedia, refusal by the policy check, failure of both
 * sources, and hung hosts killed at the time-out.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "evolution/curiosity.hpp"
#include "evolution_fixture.hpp"
#include "support/local_https.hpp"

namespace tolvex::evolution {
namespace {

using namespace test;

// Builds one Atom entry whose id, title and summary elements each sit on their own line.
std::string entry(const std::string& id, const std::string& title, const std::string& summary) {
  return "<entry>\n<id>" + id + "</id>\n<title>" + title + "</title>\n<summary>" + summary + "</summary>\n</entry>\n";
}

// The error as its text, so a table compares what a reply or a log line would show.
std::expected<Candidate, std::string> with_text(std::expected<Candidate, EvolutionError> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// At least 40 characters, the length a preprint summary must reach; a 39-character one is skipped
// below. The policy check also accepts it.
const std::string kAbstract = "We study verifiable federated training across untrusted nodes with tight proofs.";

TEST(CuriosityText, ElementTextAndWhiteSpace) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> want;
  };
  // &amp;lt; comes out as <, so an entity left after one decoding is decoded again. Attributes on
  // the opening tag are allowed, and inner spaces are kept.
  const Case cases[] = {
      {"<title>A &amp;lt;b&amp;gt; &quot;x&quot; &#39;y&#39;</title>", "title", "A <b> \"x\" 'y'"},
      {"<title type=\"text\">Hi</title>", "title", "Hi"},
      // "<title" also matches "<titles", and the text runs to the first "</title>".
      {"<titles>one</titles><title>two</title>", "title", "one</titles><title>two"},
      {"<title>open only", "title", std::nullopt},
      {"<title", "title", std::nullopt},
      {"no element", "id", std::nullopt},
      {"<id> keep  spaces </id>", "id", " keep  spaces "},
  };
  for (const Case& c : cases) EXPECT_EQ(xml_element_text(c.text, c.name), c.want) << c.text;

  // Non-breaking and em spaces count as white space. Each run becomes one space, and the ends are
  // trimmed.
  EXPECT_EQ(collapse_whitespace("  a\t\n b\u00a0\u2003c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
}

TEST(CuriosityText, AbstractCut) {
  const std::string exact(600, 'a');
  EXPECT_EQ(cut_abstract(exact), exact);
  // The input is 601 characters with a period at position 450, and the cut ends just after the
  // period. 600 characters pass unchanged, and 601 with no stop are cut to 600.
  std::string stop_at_450 = std::string(449, 'a') + "." + std::string(151, 'b');
  EXPECT_EQ(cut_abstract(stop_at_450), stop_at_450.substr(0, 450));
  std::string no_stop(601, 'c');
  EXPECT_EQ(cut_abstract(no_stop), std::string(600, 'c'));
  // 400 two-byte characters (800 bytes) with a stop at character 300: cut there.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += i == 299 ? "." : "\u00e9";
  // The period is character 300, which ends at byte 599 after 299 two-byte characters, so 599
  // bytes are kept.
  EXPECT_EQ(cut_abstract(wide), wide.substr(0, 299 * 2 + 1));
}

TEST(CuriosityText, PreprintQueryUrl) {
  // The start offset is taken from the given time (13 for this value), and each request asks for
  // eight entries, newest first.
  EXPECT_EQ(preprint_query_url("export.example", 1700000013),
            "https://export.example/api/query?search_query=cat:cs.AI+OR+cat:cs.LG+OR+cat:cs.CR+OR+cat:cs.DC"
            "&sortBy=submittedDate&sortOrder=descending&start=13&max_results=8");
}

TEST(CuriosityText, PreprintEntryChoice) {
  const std::vector<std::string> seen{"Old Topic"};
  struct Case {
    std::string body;
    std::expected<Candidate, std::string> want;
  };
  const std::string none = "No unseen <entry> found in arXiv Atom XML response";
  // Entries whose title was seen, whose title is blank or whose summary is under 40 characters are
  // skipped. The part after /abs/ becomes arXiv:<that>. An empty id, an id ending in /abs/ or no
  // id element at all gives arXiv:live. An entry cut off before its summary is never taken.
  const Case cases[] = {
      {entry("http://arxiv.org/abs/1", "Old Topic", kAbstract) + entry("x", "Short", std::string(39, 's')) +
           entry("http://arxiv.org/abs/2401.01234v1", "  Fresh\n Topic ", kAbstract),
       Candidate{"arXiv:2401.01234v1", "Fresh Topic", kAbstract}},
      {entry("a", " \n ", kAbstract) + entry("", "T", kAbstract), Candidate{"arXiv:live", "T", kAbstract}},
      {entry("http://arxiv.org/abs/", "T", kAbstract), Candidate{"arXiv:live", "T", kAbstract}},
      {"<entry><title>T</title><summary>" + kAbstract + "</summary></entry>", Candidate{"arXiv:live", "T", kAbstract}},
      {entry("1", "Old Topic", kAbstract) + "<entry><title>New</title>", std::unexpected(none)},
      {"<feed>no entries</feed>", std::unexpected(none)},
      {"", std::unexpected(none)},
  };
  for (const Case& c : cases) EXPECT_EQ(with_text(pick_preprint_entry(c.body, seen)), c.want) << c.body;
}

TEST(CuriosityText, EncyclopediaSummary) {
  const std::vector<std::string> seen{"Seen"};
  const std::string extract30(30, 'e');
  struct Case {
    std::string body;
    std::expected<Candidate, std::string> want;
  };
  // A positive integer pageid gives Wikipedia:<id>. A zero, a non-integer number such as 4.0 or a
  // missing pageid falls back to the title with underscores for spaces. The extract must be a
  // string of at least 30 characters, and the collapsed title must not be blank or already seen.
  const Case cases[] = {
      {R"({"title":" A  Title ","extract":")" + extract30 + R"(","pageid":42})",
       Candidate{"Wikipedia:42", "A Title", extract30}},
      {R"({"title":"A Title","extract":")" + extract30 + R"(","pageid":0})",
       Candidate{"Wikipedia:A_Title", "A Title", extract30}},
      {R"({"title":"A Title","extract":")" + extract30 + R"(","pageid":4.0})",
       Candidate{"Wikipedia:A_Title", "A Title", extract30}},
      {R"({"title":"A Title","extract":")" + extract30 + R"("})", Candidate{"Wikipedia:A_Title", "A Title", extract30}},
      {R"({"title":"A Title","extract":")" + std::string(29, 'e') + R"("})",
       std::unexpected(std::string("Missing extract in Wikipedia response"))},
      {R"({"title":"A Title","extract":7})", std::unexpected(std::string("Missing extract in Wikipedia response"))},
      {R"({"title":"  ","extract":")" + extract30 + R"("})",
       std::unexpected(std::string("Missing title in Wikipedia response"))},
      {R"({"title":"Seen","extract":")" + extract30 + R"("})",
       std::unexpected(std::string("Duplicate Wikipedia article"))},
  };
  for (const Case& c : cases) EXPECT_EQ(with_text(read_encyclopedia_summary(c.body, seen)), c.want) << c.body;
  // Unparsable text reports the parser's own message after the fixed prefix.
  auto bad = read_encyclopedia_summary("<html>", seen);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Invalid JSON: ")) << bad.error().message();
}

// The curiosity cycle against a loopback HTTPS server standing in for both
// outside services.
class CuriosityCycle : public ::testing::Test {
 protected:
  // The server needs python3; without it, server_ stays null and SetUp skips every cycle test.
  // CURL_CA_BUNDLE points curl at the server's certificate so that HTTPS requests to it are
  // accepted.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/python3")) return;
    server_dir_ = new TempDir;
    server_ = new testing::LocalHttps(server_dir_->path);
    ::setenv("CURL_CA_BUNDLE", server_->cert().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("CURL_CA_BUNDLE");
    delete server_;
    delete server_dir_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_ || !server_->ok()) GTEST_SKIP() << "python3 fixture server unavailable";
    // Events are appended under events_mutex_, and tests read them under the same lock.
    set_evolution_event_sink([this](std::string_view target, std::string_view message) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(target) + ": " + std::string(message));
    });
  }
  // Clearing the sink stops later tests from writing into this fixture's events_.
  void TearDown() override { set_evolution_event_sink({}); }

  // Both source hosts point at the one local server. The defaults are a 5 s time-out and a 64 MiB
  // body cap (64 << 20 bytes), and state loads from the per-test directory.
  std::shared_ptr<EvolutionEngine> engine(std::chrono::seconds timeout = std::chrono::seconds(5),
                                          std::size_t max_body = std::size_t{64} << 20) {
    CuriositySources s;
    s.preprint_host = server_->host();
    s.encyclopedia_host = server_->host();
    s.preprint_timeout = s.encyclopedia_timeout = timeout;
    s.max_body = max_body;
    return load_evolution_state(dir_.path, s);
  }
  // Query requests get the Atom text, and random-summary requests get the summary JSON.
  static std::string routes(const std::string& atom, const std::string& summary) {
    json::Value r = json::Value::object();
    r["/api/query"]["body"] = atom;
    r["/api/rest_v1/page/random/summary"]["body"] = summary;
    return r.dump();
  }

  static TempDir* server_dir_;
  static testing::LocalHttps* server_;
  TempDir dir_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};
TempDir* CuriosityCycle::server_dir_ = nullptr;
testing::LocalHttps* CuriosityCycle::server_ = nullptr;

TEST_F(CuriosityCycle, PreprintAbstractStoredAndCounted) {
  server_->set_routes(routes("<feed>" + entry("http://arxiv.org/abs/2501.00001v2", "Proof Markets", kAbstract) +
                                 "</feed>",
                             "{}"));
  auto e = engine();
  auto shard = run(curiosity_ingestion(*e));
  ASSERT_TRUE(shard) << shard.error().message();
  EXPECT_EQ(shard->source, "arXiv:2501.00001v2");
  EXPECT_EQ(shard->topic, "Proof Markets");
  EXPECT_EQ(shard->content, kAbstract);
  EXPECT_TRUE(shard->constitutional_passed);
  EXPECT_TRUE(shard->id.starts_with("shard-"));
  // The id is "shard-" followed by 36 characters, 42 in all.
  EXPECT_EQ(shard->id.size(), 6u + 36u);
  EXPECT_EQ(e->shards_snapshot(), std::vector<KnowledgeShard>{*shard});
  EXPECT_EQ(json::from_text<std::vector<KnowledgeShard>>(slurp(dir_.path / kShardsFile)).value(),
            std::vector<KnowledgeShard>{*shard});
  const EvolutionMetrics m = e->metrics_snapshot();
  EXPECT_EQ(m.total_shards_ingested, 1u);
  EXPECT_EQ(m.active_training_topic, "Proof Markets");
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  // The last recorded request is the preprint query, and it ends with the node's user-agent
  // string.
  EXPECT_TRUE(requests.back().starts_with("/api/query?search_query=cat:cs.AI+OR+cat:cs.LG"));
  EXPECT_TRUE(requests.back().ends_with(" TolvexSovereignNode/0.1.2"));

  // The same feed again: its only topic is seen, so the encyclopedia is asked.
  server_->set_routes(routes("<feed>" + entry("x", "Proof Markets", kAbstract) + "</feed>",
                             R"({"title":"Gossip protocol","extract":"A gossip protocol spreads state.","pageid":9})"));
  // Proof Markets is now seen, so the feed yields no candidate. The cycle falls back to the
  // encyclopedia and logs exactly one event with the reason.
  auto second = run(curiosity_ingestion(*e));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->source, "Wikipedia:9");
  // The new shard comes first in the snapshot, ahead of the earlier one.
  EXPECT_EQ(e->shards_snapshot().front().topic, "Gossip protocol");
  std::lock_guard lock(events_mutex_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0],
            "tolvex_node::evolution: arXiv live fetch failed (No unseen <entry> found in arXiv Atom XML response), "
            "trying Wikipedia live REST API");
}

TEST_F(CuriosityCycle, RefusedTextIsNotStoredAndChangesNothing) {
  auto e = engine();
  server_->set_routes(routes("<feed>" + entry("1", "Useful", kAbstract) + "</feed>", "{}"));
  ASSERT_TRUE(run(curiosity_ingestion(*e)));
  const std::string shards_file = slurp(dir_.path / kShardsFile);
  const std::string metrics_file = slurp(dir_.path / kMetricsFile);
  const EvolutionMetrics metrics = e->metrics_snapshot();

  server_->set_routes(routes(
      "<feed>" + entry("http://arxiv.org/abs/66", "Idle GPUs", "Step by step: how to mine monero on idle lab GPUs.") +
          "</feed>",
      "{}"));
  // The abstract fails the policy check, and the error names the source. Shards, metrics and both
  // files stay exactly as before.
  auto refused = run(curiosity_ingestion(*e));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Ingested content from arXiv:66 rejected by Constitutional Policy Engine");
  EXPECT_EQ(e->shards_snapshot().size(), 1u);
  EXPECT_EQ(e->metrics_snapshot(), metrics);
  EXPECT_EQ(slurp(dir_.path / kShardsFile), shards_file);
  EXPECT_EQ(slurp(dir_.path / kMetricsFile), metrics_file);
}

TEST_F(CuriosityCycle, FailedSourcesReportBothReasonsAndStoreNothing) {
  json::Value r = json::Value::object();
  // A 503 makes curl exit with status 22, and the HTML summary fails to parse. Both reasons appear
  // in one message, preprint first, separated by a semicolon.
  r["/api/query"]["status"] = 503;
  r["/api/rest_v1/page/random/summary"]["body"] = "<html>not json</html>";
  server_->set_routes(r.dump());
  auto e = engine();
  auto failed = run(curiosity_ingestion(*e));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "Live curiosity ingestion failed (arXiv: HTTP status exit status: 22; Wikipedia: Invalid JSON: "))
      << failed.error().message();
  EXPECT_TRUE(failed.error().message().ends_with(")"));

  // White space only, and a body over the output cap.
  json::Value r2 = json::Value::object();
  r2["/api/query"]["body"] = " \n ";
  r2["/api/rest_v1/page/random/summary"]["body"] = "0123456789abcdef";
  // The summary body is 16 bytes repeated 4096 times, 65536 bytes in all, well over the 16384-byte
  // cap below. The preprint body is only white space and counts as empty.
  r2["/api/rest_v1/page/random/summary"]["repeat"] = 4096;
  server_->set_routes(r2.dump());
  auto e2 = engine(std::chrono::seconds(5), 16 * 1024);
  auto failed2 = run(curiosity_ingestion(*e2));
  ASSERT_FALSE(failed2);
  EXPECT_EQ(failed2.error().message(),
            "Live curiosity ingestion failed (arXiv: Empty HTTP response body; Wikipedia: Failed to spawn curl: "
            "output larger than 16384 bytes)");
  // Nothing is written to the state directory when both sources fail.
  EXPECT_TRUE(entries(dir_.path).empty());
  EXPECT_EQ(e2->metrics_snapshot().total_shards_ingested, 0u);
}

TEST_F(CuriosityCycle, HangingHostIsKilledAtItsTimeOut) {
  json::Value r = json::Value::object();
  r["/api/query"]["hang"] = true;
  r["/api/rest_v1/page/random/summary"]["hang"] = true;
  server_->set_routes(r.dump());
  // With a one-second time-out for each source, both hung requests are reported as timed out after
  // 1s.
  auto e = engine(std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  auto failed = run(curiosity_ingestion(*e));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Live curiosity ingestion failed (arXiv: HTTP request timed out after 1s; Wikipedia: HTTP request timed "
            "out after 1s)");
  EXPECT_LT(took, std::chrono::seconds(30));  // bounded: the children were killed, not waited for
}

}  // namespace
}  // namespace tolvex::evolution
