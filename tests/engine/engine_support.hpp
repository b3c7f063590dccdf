// Test helpers for the engine: a scratch models directory, a small tokenizer
// that knows the chat template's markers, the real Llama 3 tokenizer.json when
// it can be had, random-weight models the tokenizers fit, and the fake curl.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "llm/random_model.hpp"
#include "llm/tokenizer.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::engine::testing {

namespace fs = std::filesystem;
using tolvex::testing::put;
using tolvex::testing::slurp;
using tolvex::testing::TempDir;

// The small hand-made tokenizer of the tokenizer tests, plus the Llama 3 chat
// markers and end tokens at their real ids (so its vocabulary spans 128010 ids).
inline std::string marker_tokenizer_json() {
  std::ifstream in(TOLVEX_SOURCE_DIR "/tests/fixtures/tokenizer/tiny_tokenizer.json");
  nlohmann::json doc = nlohmann::json::parse(in);
  const std::pair<int, const char*> markers[] = {{128000, "<|begin_of_text|>"},   {128001, "<|end_of_text|>"},
                                                 {128006, "<|start_header_id|>"}, {128007, "<|end_header_id|>"},
                                                 {128009, "<|eot_id|>"}};
  for (const auto& [id, text] : markers) {
    doc["added_tokens"].push_back({{"id", id},
                                   {"content", text},
                                   {"single_word", false},
                                   {"lstrip", false},
                                   {"rstrip", false},
                                   {"normalized", false},
                                   {"special", true}});
  }
  return doc.dump();
}

// The real Llama 3 tokenizer.json (fetched once into the build tree by the
// tokenizer tests' script), or nothing when it cannot be had here.
inline std::optional<fs::path> llama3_tokenizer() {
  if (const char* env = std::getenv("TOLVEX_LLAMA3_TOKENIZER"); env != nullptr && *env != '\0') return fs::path(env);
  const fs::path dir = fs::path(TOLVEX_BINARY_DIR) / "tokenizer-cache" / "llama3";
  const std::string cmd = std::string("sh '" TOLVEX_SOURCE_DIR "/tests/fixtures/tokenizer/fetch_llama3.sh' '") +
                          dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  if (!fs::exists(dir / "tokenizer.json")) return std::nullopt;
  return dir / "tokenizer.json";
}

// The real Llama 3 tokenizer loaded once per test binary, or nullptr.
inline const llm::Tokenizer* llama3_tokenizer_loaded() {
  static const std::optional<llm::Tokenizer> tok = []() -> std::optional<llm::Tokenizer> {
    auto path = llama3_tokenizer();
    if (!path) return std::nullopt;
    auto t = llm::Tokenizer::from_file(*path);
    if (!t) return std::nullopt;
    return std::move(*t);
  }();
  return tok ? &*tok : nullptr;
}

// A random-weight llama model small enough for tests but with the Llama 3
// vocabulary, so either tokenizer's ids fit. `pad_to` grows the file (sparse)
// past the size the model scan requires.
inline void write_test_model(const fs::path& path, std::uint64_t pad_to = 0, std::uint64_t context = 4096) {
  llm::RandomModelOptions o;
  o.shape = {.vocab = 128256, .n_embd = 64, .n_layer = 1, .n_head = 2, .n_head_kv = 1, .n_ff = 128,
             .context_length = context};
  o.type = "q8_0";
  o.seed = 7;
  auto w = llm::random_llama(o);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  auto r = w->write(path);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  if (pad_to > 0) fs::resize_file(path, pad_to);
}

// tests/fakebin/curl first on PATH, serving canned replies by URL and logging
// the URLs it was asked for. Restores the environment when it goes.
class FakeCurl {
 public:
  FakeCurl() : old_path_(std::getenv("PATH")) {
    ::setenv("PATH", (std::string(TOLVEX_SOURCE_DIR "/tests/fakebin:") + old_path_).c_str(), 1);
    ::setenv("FAKE_CURL_REPLIES", dir_.path.c_str(), 1);
    ::setenv("FAKE_CURL_LOG", (dir_.path / "log").c_str(), 1);
  }
  ~FakeCurl() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_CURL_REPLIES");
    ::unsetenv("FAKE_CURL_LOG");
    ::unsetenv("FAKE_CURL_MODE");
  }
  void reply(const std::string& url, const std::string& body) {
    put(dir_.path, common::sha256_hex(url).substr(0, 16), body);
  }
  void mode(const char* m) { ::setenv("FAKE_CURL_MODE", m, 1); }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path / "log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string old_path_;
  TempDir dir_;
};

}  // namespace tolvex::engine::testing
