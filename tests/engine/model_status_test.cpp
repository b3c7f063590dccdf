// The model status at start, its JSON form, the model file fingerprint and the
// adapter file read into the logit delta.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "engine/engine_state.hpp"
#include "engine/model_status.hpp"
#include "engine_support.hpp"

namespace tolvex::engine {
namespace {

using testing::put;
using testing::TempDir;
namespace fs = std::filesystem;

// Builds adapter JSON with `numbers` values in matrix_a and `b_numbers` in matrix_b, each printed
// by std::to_string with six decimals. It splices in `extra`, which must start with a comma,
// before the closing brace.
std::string adapter_json(std::size_t numbers, std::size_t b_numbers, const std::string& extra) {
  std::string a, b;
  for (std::size_t i = 0; i < numbers; ++i) {
    if (i > 0) a += ',';
    a += std::to_string((i % 7) * 0.5);
  }
  for (std::size_t i = 0; i < b_numbers; ++i) {
    if (i > 0) b += ',';
    b += std::to_string((i % 5) * 0.25);
  }
  return "{\"matrix_a\":[" + a + "],\"matrix_b\":[" + b + "]" + extra + "}";
}

// With a model file, even an empty one, the node starts seeding at 100% with the file size as
// total and downloaded bytes and one peer. Without one it is connecting_mesh at 0% with
// kDefaultModelBytes as total. Epoch 1, zero upload and the untrained delta hash hold in every
// case.
TEST(ModelStatus, InitialStateFollowsTheModelFile) {
  struct Case {
    const char* name;
    std::optional<std::size_t> model_bytes;
    const char* status;
    float progress;
    std::uint64_t total, peers;
    bool seeding;
  };
  const Case cases[] = {
      {"no model file", std::nullopt, "connecting_mesh", 0.0f, kDefaultModelBytes, 0, false},
      {"model file present", 1000, "seeding", 100.0f, 1000, 1, true},
      {"empty model file counts as present", 0, "seeding", 100.0f, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const fs::path models = data.path / "models";
    fs::create_directories(models);
    if (c.model_bytes) put(models, kModelFileName, std::string(*c.model_bytes, 'x'));
    // A fixed time keeps the result independent of the clock.
    const auto s = initial_model_status(models, common::from_unix_seconds(1700000000));
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.progress_pct, c.progress);
    EXPECT_EQ(s.total_bytes, c.total);
    EXPECT_EQ(s.downloaded_bytes, c.model_bytes ? c.total : 0u);
    EXPECT_EQ(s.peers_connected, c.peers);
    EXPECT_EQ(s.is_seeding, c.seeding);
    EXPECT_EQ(s.current_epoch, 1u);
    EXPECT_EQ(s.uploaded_bytes, 0u);
    EXPECT_EQ(s.lora_delta_hash, kUntrainedDeltaHash);
    EXPECT_EQ(s.base_model_hash, c.model_bytes ? file_fingerprint(models / kModelFileName) : kMissingFingerprint);
  }
}

// Keys print sorted, and floats are widened to double, so 41.9f shows as 41.900001525878906. An
// infinite speed has no JSON number form and becomes null.
TEST(ModelStatus, JsonHasFifteenSortedKeysAndWidenedFloats) {
  // A models path that does not exist gives the missing fingerprint and the no-model defaults.
  ModelSyncStatus s = initial_model_status("/nonexistent/models", common::from_unix_seconds(1700000000));
  s.progress_pct = 41.9f;
  const std::string text = s.to_value().dump();
  EXPECT_EQ(text,
            "{\"base_model_hash\":\"sha256:unverified-missing\",\"current_epoch\":1,\"downloaded_bytes\":0,"
            "\"evolution_stage\":\"Stage 1: Bootstrap Foundation (Federated LoRA Active)\",\"is_seeding\":false,"
            "\"last_updated\":\"2023-11-14T22:13:20Z\",\"lora_delta_hash\":\"sha256:genesis-untrained\","
            "\"model_name\":\"Llama-3.2-1B-Tolvex.gguf\",\"model_version\":\"Tolvex-Evolution-v0.1.2\","
            "\"peers_connected\":0,\"progress_pct\":41.900001525878906,\"speed_mbps\":0.0,"
            "\"status\":\"connecting_mesh\",\"total_bytes\":754974720,\"uploaded_bytes\":0}");
  s.speed_mbps = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(s.to_value().find("speed_mbps")->is_null());
}

// The fingerprint is "sha256:" plus 28 hex digits, 35 characters in all, taken over the first
// 65,536 bytes and the length. Flipping byte 65,536 leaves it unchanged, while flipping byte
// 65,535 or appending a byte changes it.
TEST(ModelStatus, FingerprintCoversFirst64KiBAndLength) {
  TempDir dir;
  std::string base(70000, 'a');
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 31);
  const auto fp = [&](const std::string& content) {
    put(dir.path, "f", content);
    return file_fingerprint(dir.path / "f");
  };
  const std::string original = fp(base);
  EXPECT_EQ(original.size(), 35u);
  EXPECT_TRUE(original.starts_with("sha256:"));
  std::string late = base;
  late[65536] ^= 1;
  EXPECT_EQ(fp(late), original);
  std::string early = base;
  early[65535] ^= 1;
  EXPECT_NE(fp(early), original);
  EXPECT_NE(fp(base + "z"), original);
  EXPECT_EQ(fp(""), "sha256:" + common::sha256_hex(std::string(8, '\0')).substr(0, 28));
  // A missing file gives kMissingFingerprint instead of an error.
  EXPECT_EQ(file_fingerprint(dir.path / "missing"), kMissingFingerprint);
}

// Rank defaults to 8, and the hidden size is numbers / rank: 512 / 8 = 64, while 511 does not
// divide and is refused. Non-numbers are dropped first. A shorter matrix_b, rank 0 or a
// disagreeing hidden_dim refuse the file. A missing or non-string delta_hash falls back to
// kUntrainedDeltaHash. Epoch defaults to 1, keeps 0 and turns a negative value into 1.
TEST(LoraDelta, AdapterFileShapes) {
  struct Case {
    const char* name;
    std::string json;
    bool usable;
    std::size_t hidden;
    std::uint64_t epoch;
    const char* hash;
  };
  const Case cases[] = {
      {"512 numbers rank 8, no hidden_dim", adapter_json(512, 512, ",\"delta_hash\":\"sha256:abc\""), true, 64, 1,
       "sha256:abc"},
      {"an extra non-number is dropped",
       "{\"matrix_a\":[" + std::string("\"x\",") + adapter_json(512, 512, "").substr(13), true, 64, 1,
       kUntrainedDeltaHash},
      {"511 numbers do not fit rank 8", adapter_json(511, 511, ""), false, 0, 0, ""},
      {"matrix_b shorter than matrix_a", adapter_json(512, 500, ""), false, 0, 0, ""},
      {"rank 0", adapter_json(16, 16, ",\"rank\":0"), false, 0, 0, ""},
      {"explicit hidden_dim and rank", adapter_json(12, 12, ",\"rank\":3,\"hidden_dim\":4,\"epoch\":5"), true, 4, 5,
       kUntrainedDeltaHash},
      {"hidden_dim that does not match", adapter_json(12, 12, ",\"rank\":3,\"hidden_dim\":5"), false, 0, 0, ""},
      {"non-string hash keeps the delta", adapter_json(16, 16, ",\"rank\":4,\"delta_hash\":7"), true, 4, 1,
       kUntrainedDeltaHash},
      {"epoch 0 is read as 0", adapter_json(16, 16, ",\"rank\":4,\"epoch\":0"), true, 4, 0, kUntrainedDeltaHash},
      {"negative epoch reads as 1", adapter_json(16, 16, ",\"rank\":4,\"epoch\":-3"), true, 4, 1,
       kUntrainedDeltaHash},
      {"not JSON", "{matrix", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_lora_delta(c.json);
    ASSERT_EQ(d.has_value(), c.usable);
    if (!d) continue;
    EXPECT_EQ(d->delta.size(), c.hidden);
    EXPECT_EQ(d->epoch, c.epoch);
    EXPECT_EQ(d->delta_hash, c.hash);
    // Every value stays within the ±0.08 clamp.
    for (float v : d->delta) {
      EXPECT_GE(v, -0.08f);
      EXPECT_LE(v, 0.08f);
    }
  }
}

TEST(LoraDelta, ValuesAreTheScaledClampedColumnMeansOfTheProduct) {
  // A (2x1) = [1, 3], B (1x2) = [2, 100]: A.B = [[2,100],[6,300]], means [4, 200] -> x0.015 = [0.06, 3 -> 0.08].
  auto d = parse_lora_delta("{\"matrix_a\":[1,3],\"matrix_b\":[2,100],\"rank\":1}");
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->delta.size(), 2u);
  // 0.06 gets a tolerance since 4 * 0.015 need not be exact in float; the clamped value must equal
  // 0.08 exactly.
  EXPECT_NEAR(d->delta[0], 0.06f, 1e-6);
  EXPECT_EQ(d->delta[1], 0.08f);
}

// Adapters are looked up in the data directory (the parent of models), then models, then
// LOCALAPPDATA/Tolvex/tolvex_data. The first usable one wins, and none at all gives no delta.
TEST(LoraDelta, CandidateFilesInOrder) {
  TempDir data;
  const fs::path models = data.path / "models";
  const fs::path appdata = data.path / "appdata";
  fs::create_directories(models);
  const auto env = common::environment_from({{"LOCALAPPDATA", appdata.string()}});
  EXPECT_FALSE(load_lora_delta(models, env).has_value());

  put(appdata / "Tolvex" / "tolvex_data", kAdapterFileName, adapter_json(16, 16, ",\"rank\":4,\"delta_hash\":\"c\""));
  EXPECT_EQ(load_lora_delta(models, env)->delta_hash, "c");
  // Without LOCALAPPDATA the application-data location is not searched.
  EXPECT_FALSE(load_lora_delta(models, common::environment_from({})).has_value());

  put(models, kAdapterFileName, adapter_json(16, 16, ",\"rank\":4,\"delta_hash\":\"b\""));
  EXPECT_EQ(load_lora_delta(models, env)->delta_hash, "b");
  // An unusable file in the data directory is skipped; the next one is used.
  put(data.path, kAdapterFileName, adapter_json(16, 10, ",\"rank\":4,\"delta_hash\":\"a\""));
  EXPECT_EQ(load_lora_delta(models, env)->delta_hash, "b");
  put(data.path, kAdapterFileName, adapter_json(16, 16, ",\"rank\":4,\"delta_hash\":\"a\""));
  EXPECT_EQ(load_lora_delta(models, env)->delta_hash, "a");
}

// At start only the data-directory adapter is read, so the one in models is found by
// refresh_model_status, which also fingerprints the model file. The download fields are left
// alone, and the stored snapshot equals the returned status.
TEST(EngineState, RefreshAndAdapterStatus) {
  TempDir data;
  const fs::path models = data.path / "models";
  boost::asio::io_context io;
  // The adapter only in the models directory: not seen at start, found by a refresh.
  put(models, kAdapterFileName, adapter_json(16, 16, ",\"rank\":4,\"delta_hash\":\"sha256:m\",\"epoch\":0"));
  auto engine = engine_state_init(models, io.get_executor());
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_EQ(model_status_snapshot(*engine).lora_delta_hash, kUntrainedDeltaHash);
  EXPECT_EQ(model_status_snapshot(*engine).base_model_hash, kMissingFingerprint);

  put(models, kModelFileName, "weights");
  auto refreshed = refresh_model_status(*engine);
  EXPECT_EQ(refreshed.lora_delta_hash, "sha256:m");
  EXPECT_EQ(refreshed.current_epoch, 1u);  // epoch 0 shows as 1
  EXPECT_EQ(refreshed.base_model_hash, file_fingerprint(models / kModelFileName));
  EXPECT_EQ(refreshed.status, "connecting_mesh");  // only the sync task changes the download fields
  EXPECT_EQ(model_status_snapshot(*engine), refreshed);

  // set_lora_status keeps epoch 0, unlike the refresh above.
  set_lora_status(*engine, "sha256:new", 0);
  EXPECT_EQ(model_status_snapshot(*engine).current_epoch, 0u);  // stored exactly as given
  EXPECT_EQ(model_status_snapshot(*engine).lora_delta_hash, "sha256:new");
}

// The start adapter has no matrices; only its delta_hash is taken, and its epoch 9 is not, so the
// epoch stays 1.
TEST(EngineState, StartHashComesFromTheDataDirectoryAdapterOnly) {
  TempDir data;
  const fs::path models = data.path / "models";
  put(data.path, kAdapterFileName, "{\"delta_hash\":\"sha256:from-data\",\"epoch\":9}");
  boost::asio::io_context io;
  auto engine = engine_state_init(models, io.get_executor());
  const auto s = model_status_snapshot(*engine);
  EXPECT_EQ(s.lora_delta_hash, "sha256:from-data");
  EXPECT_EQ(s.current_epoch, 1u);
}

}  // namespace
}  // namespace tolvex::engine
