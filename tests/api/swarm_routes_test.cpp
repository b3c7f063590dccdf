// The benchmark, activation-stream and draft-verify routes in-process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "audit/audit_log.hpp"
#include "common/activation.hpp"
#include "common/json_codec.hpp"
#include "node/node_state.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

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
    EXPECT_EQ(r.body.as_object().size(), 13u) << "the attestation object, unwrapped";
    const std::string audit = last_audit_line(node);
    EXPECT_NE(audit.find(R"("event_type":"HARDWARE_ATTESTATION_BENCHMARK")"), std::string::npos);
    EXPECT_NE(audit.find(*r.body.get_string("attestation_proof")), std::string::npos);
  }
  EXPECT_EQ(node.call("GET", "/api/hardware/attest").body.get_string("attestation_proof"), nullptr);
}

TEST(SwarmRoutes, ActivationStreamAnswers) {
  ApiNode node;
  const std::vector<float> x{0.5f, -0.25f, 1.0f};
  auto in = common::build_activation_payload("sess-1", 3, 4, 8, 16, x);
  const Reply ok = node.post("/api/p2p/activation-stream", json::to_value(in).dump());
  ASSERT_EQ(ok.status, 200) << ok.raw;
  auto next = json::from_value<common::ActivationTensorPayload>(ok.body);
  ASSERT_TRUE(next) << ok.text;
  EXPECT_EQ(next->session_id, "sess-1");
  EXPECT_EQ(next->layer_start, 8u);
  EXPECT_EQ(next->layer_end, 12u);
  EXPECT_EQ(next->dimension, 3u);

  in.quantized_bytes.clear();
  const Reply empty = node.post("/api/p2p/activation-stream", json::to_value(in).dump());
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.error(), "Empty activation vector received");

  json::Value bad = json::to_value(in);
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
  EXPECT_EQ(r.text,
            R"({"accepted_tokens":[true,false,false],"num_accepted":1,"session_id":"s","success":true,)"
            R"("total_drafted":3})");

  const Reply missing = node.post("/api/swarm/draft-verify",
                                  R"({"session_id":"s","draft_node_id":"n","prefix_tokens":[],"draft_tokens":[],)"
                                  R"("draft_probabilities":[]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.error().rfind("Invalid SpeculativeDraftBatch: missing field `timestamp_ms`", 0), 0u)
      << missing.error();
}

}  // namespace
}  // namespace tolvex::api
