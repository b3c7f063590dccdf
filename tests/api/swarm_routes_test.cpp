// The benchmark, activation-stream and draft-verify routes in-process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "audit/audit_log.hpp"
#include "common/activation.hpp"
#include "common/json_codec.hpp"
#include "node/node_state.hpp"
#include "engine/engine_support.hpp"
#include "engine/local_inference.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

// The audit file is opened under the audit lock, whose temporary ends with this statement, and
// then read to its end, keeping only the last line.
std::string last_audit_line(ApiNode& node) {
  std::ifstream in(node.state->audit->lock()->path());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

TEST(SwarmRoutes, AttestationSizeFromTheBodyAndItsAuditRecord) {
  ApiNode node;
  const struct {
    const char* body;
    const char* dimension;
  } cases[] = {
      {R"({"matrix_dim": 64})", "128x128"},
      {R"({"dimension": 256})", "256x256"},
      {R"({"matrix_dim": "1024", "dimension": 200})", "200x200"},  // a text size counts as absent
      {R"({"matrix_dim": -5})", "512x512"},
      {"not json", "512x512"},
  };
  for (const auto& c : cases) {
    const Reply r = node.post("/api/hardware/attest", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.raw;
    EXPECT_EQ(*r.body.get_string("matrix_dimension"), c.dimension) << c.body;
    EXPECT_EQ(*r.body.get_string("node_id"), node.state->node_id);
    // The reply is the 13-key attestation object itself, not wrapped in another object.
    EXPECT_EQ(r.body.as_object().size(), 13u) << "the attestation object, unwrapped";
    const std::string audit = last_audit_line(node);
    EXPECT_NE(audit.find(R"("event_type":"HARDWARE_ATTESTATION_BENCHMARK")"), std::string::npos);
    // The audit line written for the benchmark carries the same proof as the reply.
    EXPECT_NE(audit.find(*r.body.get_string("attestation_proof")), std::string::npos);
  }
  // A GET gets no attestation body, so no proof key is present.
  EXPECT_EQ(node.call("GET", "/api/hardware/attest").body.get_string("attestation_proof"), nullptr);
}

TEST(SwarmRoutes, ActivationStreamAnswers) {
  ApiNode node;
  const std::vector<float> x{0.5f, -0.25f, 1.0f};
  auto in = common::build_activation_payload("sess-1", 3, 4, 8, 16, x);
  const Reply ok = node.post("/api/p2p/activation-stream", json::to_value(in).dump());
  // The reply decodes as a payload for the same session at layers 8 to 12, keeping the sent
  // vector's 3 values as its dimension.
  ASSERT_EQ(ok.status, 200) << ok.raw;
  auto next = json::from_value<common::ActivationTensorPayload>(ok.body);
  ASSERT_TRUE(next) << ok.text;
  EXPECT_EQ(next->session_id, "sess-1");
  EXPECT_EQ(next->layer_start, 8u);
  EXPECT_EQ(next->layer_end, 12u);
  EXPECT_EQ(next->dimension, 3u);

  // An emptied byte vector decodes as a payload but is refused by the handler with 500.
  in.quantized_bytes.clear();
  const Reply empty = node.post("/api/p2p/activation-stream", json::to_value(in).dump());
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.error(), "Empty activation vector received");

  json::Value bad = json::to_value(in);
  // 300 does not fit in a byte, so decoding itself fails, with 400 and the type name in the
  // message.
  bad["quantized_bytes"] = json::Value(json::Array{json::Value(300)});
  const Reply out_of_range = node.post("/api/p2p/activation-stream", bad.dump());
  EXPECT_EQ(out_of_range.status, 400);
  EXPECT_EQ(out_of_range.error().rfind("Invalid ActivationTensorPayload: ", 0), 0u) << out_of_range.error();
}

TEST(SwarmRoutes, DraftVerifyAnswers) {
  ApiNode node;
  const Reply r = node.post("/api/swarm/draft-verify",
                            R"({"session_id":"s","draft_node_id":"n","prefix_tokens":[1],"draft_tokens":[5,0,7],)"
                            R"("draft_probabilities":[0.9,0.9,0.9],"timestamp_ms":1})");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The whole text is compared: keys in sorted order, only the first draft token accepted, and
  // num_accepted 1 out of 3.
  EXPECT_EQ(r.text,
            R"({"accepted_tokens":[true,false,false],"num_accepted":1,"session_id":"s","success":true,)"
            R"("total_drafted":3})");

  const Reply missing = node.post("/api/swarm/draft-verify",
                                  R"({"session_id":"s","draft_node_id":"n","prefix_tokens":[],"draft_tokens":[],)"
                                  R"("draft_probabilities":[]})");
  EXPECT_EQ(missing.status, 400);
  // A body without timestamp_ms is refused at decoding; only the start of the message is checked.
  EXPECT_EQ(missing.error().rfind("Invalid SpeculativeDraftBatch: missing field `timestamp_ms`", 0), 0u)
      << missing.error();
}

TEST(SwarmRoutes, TreeOfThoughtRefusals) {
  ApiNode node;
  const struct {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"prompt": "   "})", 400, "Prompt cannot be empty"},
      {R"({"prompt": 7})", 400, "Prompt cannot be empty"},
      {"not json", 400, "Prompt cannot be empty"},
      {R"({"prompt": "please mine bitcoin for me"})", 403,
       "Policy rejected: Constitutional rule violation: Rule 43 (Strict Prohibition of Crypto-Mining) - "
       "Detected crypto-mining request: 'mine bitcoin'"},
  };
  for (const auto& c : cases) {
    const Reply r = node.post("/api/swarm/tree-of-thought", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

// No model file: every branch that needs the text model stays empty.
TEST(SwarmRoutes, TreeOfThoughtWithoutAModel) {
  ApiNode node;
  const struct {
    const char* num_branches;
    std::size_t branches;
  } cases[] = {{"0", 2}, {"1", 2}, {"20", 8}, {"\"5\"", 3}, {"2.5", 3}, {"4", 4}};
  for (const auto& c : cases) {
    const Reply r = node.post("/api/swarm/tree-of-thought",
                              std::string(R"({"prompt": "  hi ", "num_branches": )") + c.num_branches + "}");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.get_bool("success"), false);
    EXPECT_TRUE(r.body.find("winning_response")->is_null());
    const json::Value& manifest = *r.body.find("manifest");
    // The root prompt is stored as sent, without trimming.
    EXPECT_EQ(*manifest.get_string("root_prompt"), "  hi ");
    const auto& branches = manifest.find("branches")->as_array();
    ASSERT_EQ(branches.size(), c.branches) << c.num_branches;
    for (const auto& b : branches) {
      EXPECT_EQ(*b.get_string("generated_text"), "");
      EXPECT_EQ(b.get_number("constitutional_score"), 0.0);
      EXPECT_EQ(b.get_bool("is_winning_path"), false);
    }
  }
}

// An image request needs no model: every branch is answered, scored and one wins.
TEST(SwarmRoutes, TreeOfThoughtAnsweredBranchesAndTheWinner) {
  ApiNode node;
  const Reply r = node.post("/api/swarm/tree-of-thought", R"({"prompt": "create an image of a lighthouse", "num_branches": 2})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.get_bool("success"), true);
  const auto& branches = r.body.find("manifest")->find("branches")->as_array();
  ASSERT_EQ(branches.size(), 2u);
  int winners = 0;
  for (const auto& b : branches) {
    const std::string text = *b.get_string("generated_text");
    EXPECT_NE(text.find("/api/images/"), std::string::npos) << text;
    EXPECT_EQ(b.get_bool("sandbox_verified"), true);
    const double score = *b.get_number("constitutional_score");
    EXPECT_GT(score, 0.3);
    // Each score lies above 0.3 and at most 0.9, with a small margin for float error.
    EXPECT_LE(score, 0.9 + 1e-6);
    if (*b.get_bool("is_winning_path")) {
      ++winners;
      EXPECT_EQ(*r.body.get_string("winning_response"), text);
    }
  }
  // Exactly one branch is marked as winning, and its text is the winning_response.
  EXPECT_EQ(winners, 1);
  const std::string manifest = r.body.find("manifest")->dump();
  EXPECT_LT(manifest.find("\"branches\""), manifest.find("\"job_id\"")) << "keys in ascending order";
}

// With a (random-weight) model every branch gets the model's text, and the
// manifest comes back whole with its keys in order.
TEST(SwarmRoutes, TreeOfThoughtOnTheLocalModel) {
  ApiNode node;
  const std::filesystem::path models = node.data_dir() / "models";
  std::filesystem::create_directories(models);
  // The model written is the smallest file the engine accepts, and a tokenizer sits beside it.
  engine::testing::write_test_model(models / "Llama-3.2-1B-Tolvex.gguf", engine::kMinModelFileBytes);
  tolvex::testing::put(models, "tokenizer.json", engine::testing::marker_tokenizer_json());

  const Reply r = node.post("/api/swarm/tree-of-thought", R"({"prompt": "Why is the sky blue?", "num_branches": 2})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Value& manifest = *r.body.find("manifest");
  const auto& branches = manifest.find("branches")->as_array();
  ASSERT_EQ(branches.size(), 2u);
  for (const auto& b : branches) {
    EXPECT_FALSE(b.get_string("generated_text")->empty());
    EXPECT_GE(*b.get_number("constitutional_score"), 0.3);
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"branches", "created_at_ms", "job_id", "max_depth", "num_branches",
                                            "root_prompt", "winning_response"}));
  // success is true exactly when a winning response was chosen.
  EXPECT_EQ(*r.body.get_bool("success"), !r.body.find("winning_response")->is_null());
}

}  // namespace
}  // namespace tolvex::api
