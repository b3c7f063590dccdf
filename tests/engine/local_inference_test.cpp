// The local inference entry: which files count as a model, which directories
// are scanned, and the order in which a request is routed (image, arithmetic,
// "not found", language model).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/local_inference.hpp"
#include "engine_support.hpp"
#include "support/net_support.hpp"

namespace tolvex::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates missing parent directories and an empty file, then grows it with resize_file, so a file
// can pass the size filter without its bytes being written.
void sparse_file(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream touch(p); }
  fs::resize_file(p, size);
}

// Membership is by normalized path components. A doubled slash or a "." segment still matches, and
// a relative entry matches without its leading "./". A longer path, a "../" form or an empty list
// does not match.
TEST(ModelFiles, PathsCompareByComponents) {
  const std::vector<fs::path> list = {"/data//models", "./tolvex_data/models"};
  EXPECT_TRUE(paths_contain(list, "/data/models"));
  EXPECT_TRUE(paths_contain(list, "/data/./models"));
  EXPECT_TRUE(paths_contain(list, "tolvex_data/models"));
  EXPECT_FALSE(paths_contain(list, "/data/models/x"));
  EXPECT_FALSE(paths_contain(list, "../tolvex_data/models"));
  EXPECT_FALSE(paths_contain({}, "/data/models"));
}

// A candidate must be strictly larger than 50,000,000 bytes, so the file of exactly that size is
// left out. It must also end in lower-case .gguf or .safetensors, which rules out .GGUF,
// .gguf.part and .bin.
TEST(ModelFiles, SizeAndExtensionDecide) {
  TempDir dir;
  sparse_file(dir.path / "exactly-50000000.gguf", 50000000);
  sparse_file(dir.path / "big-enough.gguf", 50000001);
  sparse_file(dir.path / "weights.safetensors", 60000000);
  sparse_file(dir.path / "upper.GGUF", 60000000);
  sparse_file(dir.path / "Llama-3.2-1B-Tolvex.gguf.part", 60000000);
  sparse_file(dir.path / "other.bin", 60000000);
  // A symlink to an accepted file is listed under its own name, while one pointing at a missing
  // file is dropped.
  fs::create_symlink(dir.path / "big-enough.gguf", dir.path / "link.gguf");
  fs::create_symlink(dir.path / "missing.gguf", dir.path / "dangling.gguf");
  // The first directory does not exist; the scan must skip it rather than fail.
  auto found = find_model_files({dir.path / "not-there", dir.path});
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"big-enough.gguf", "link.gguf", "weights.safetensors"}));
}

// The file named Llama-3.2-1B-Tolvex.gguf wins wherever it sits, and stable-diffusion-v1-5.gguf is
// never chosen. Otherwise the first listed file is taken, and an empty or diffusion-only list
// gives no model.
TEST(ModelFiles, ChoiceOfTheLanguageModel) {
  struct Case {
    std::vector<fs::path> files;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {{"/m/a.gguf", "/m/Llama-3.2-1B-Tolvex.gguf"}, fs::path("/m/Llama-3.2-1B-Tolvex.gguf")},
      {{"/m/stable-diffusion-v1-5.gguf", "/x/b.safetensors"}, fs::path("/x/b.safetensors")},
      {{"/m/stable-diffusion-v1-5.gguf"}, std::nullopt},
      {{"/m/a.gguf", "/n/b.gguf"}, fs::path("/m/a.gguf")},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_model_file(c.files), c.want);
}

// The models directory comes first; LOCALAPPDATA/Tolvex/tolvex_data/models is appended only once
// it exists on disk.
TEST(ModelFiles, SearchDirectories) {
  TempDir dir;
  const fs::path appdata = dir.path / "appdata";
  const auto env = common::environment_from({{"LOCALAPPDATA", appdata.string()}});
  EXPECT_EQ(model_search_dirs(dir.path / "models", env), std::vector<fs::path>{dir.path / "models"});
  fs::create_directories(appdata / "Tolvex" / "tolvex_data" / "models");
  EXPECT_EQ(model_search_dirs(dir.path / "models", env),
            (std::vector<fs::path>{dir.path / "models", appdata / "Tolvex" / "tolvex_data" / "models"}));
  // The models directory itself is listed once, however it is spelled.
  EXPECT_EQ(model_search_dirs(appdata / "Tolvex" / "tolvex_data" / "." / "models", env).size(), 1u);
}

class Routing : public ::testing::Test {
 protected:
  // Each test gets a fresh engine whose models directory lies in its own TempDir, so no model
  // exists unless a test writes one.
  Routing() {
    engine = engine_state_init(data.path / "models", io.io().get_executor());
  }
  InferenceResult ask(const std::string& prompt, InferenceSettings s = default_request_settings()) {
    return io.run(run_local_inference(*engine, prompt, s));
  }
  // The missing-model error names the engine's models directory, so the expected text differs per
  // TempDir.
  std::string not_found() const {
    return "Local neural model weights (Llama-3.2-1B-Tolvex.gguf) not found in " + (data.path / "models").string() +
           ". Wait for P2P mesh download to complete or place the GGUF file in the models directory.";
  }
  TempDir data;
  tolvex::testing::IoRunner io{2};
  std::shared_ptr<EngineState> engine;
};

// Arithmetic and image prompts are answered with no model on disk, while any other prompt, empty
// included, gets the not-found error.
TEST_F(Routing, WithoutAModel) {
  auto math = ask("what is 2+2");
  ASSERT_TRUE(math.has_value());
  EXPECT_EQ(*math, (InferenceAnswer{"2+2 = 4", 4}));
  EXPECT_EQ(ask("hello").error().message(), not_found());
  EXPECT_EQ(ask("").error().message(), not_found());
  // Image before arithmetic, and images need no model.
  auto image = ask("draw 2+2");
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_NE(image->text.find("/api/images/tolvex-"), std::string::npos);
  EXPECT_EQ(image->tokens, 256u);
}

// Tokens are the answer's byte length divided by three, rounded down, but never below 4. For
// example, "7 / 2 = 3.5" is 11 bytes, 11 / 3 = 3, which is raised to 4. A leading "calculate" and
// a trailing "?" are not echoed.
TEST_F(Routing, ArithmeticTokenCount) {
  const std::pair<const char*, InferenceAnswer> cases[] = {
      {"what is 2+2", {"2+2 = 4", 4}},                    // 7 bytes: at least 4
      {"123456*1000", {"123456*1000 = 123456000", 7}},    // 23 bytes / 3
      {"calculate 7 / 2?", {"7 / 2 = 3.5", 4}},
  };
  for (const auto& [prompt, want] : cases) EXPECT_EQ(ask(prompt), want) << prompt;
}

// A diffusion file large enough to pass the file filter is still not taken as the language model,
// so the request fails as if none were there.
TEST_F(Routing, DiffusionWeightsAreNotALanguageModel) {
  sparse_file(data.path / "models" / "stable-diffusion-v1-5.gguf", 60000000);
  EXPECT_EQ(ask("hello").error().message(), not_found());
}

TEST_F(Routing, HostileModelFilesAreReportedAndTheEngineKeepsServing) {
  testing::put(data.path / "models", "tokenizer.json", testing::marker_tokenizer_json());
  const fs::path model = data.path / "models" / "model.gguf";
  const std::pair<std::string, std::string> cases[] = {
      {"not a model file at all", "Failed to read GGUF header from " + model.string() + ": "},
      {std::string("GGUF\x03\x00\x00\x00", 8), "Failed to initialize QLlama model weights: "},  // no tensors
  };
  for (const auto& [content, error] : cases) {
    testing::put(data.path / "models", "model.gguf", content);
    // Zero padding past the written content lifts the file just over the 50,000,000-byte floor, so
    // it is found and loading is attempted.
    fs::resize_file(model, 50000001);
    const auto r = ask("hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().message();
    // After each failed load the same engine must still answer arithmetic.
    EXPECT_EQ(*ask("what is 2+2"), (InferenceAnswer{"2+2 = 4", 4}));
  }
}

}  // namespace
}  // namespace tolvex::engine
