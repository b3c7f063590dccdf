// The local language model end to end on a random-weight model: the answer
// through run_local_inference, the tokenizer search and download, load errors,
// the loaded model kept once, and the one-at-a-time model lock.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "engine/async_mutex.hpp"
#include "engine/engine_state.hpp"
#include "engine/llm_core.hpp"
#include "engine/local_inference.hpp"
#include "engine_support.hpp"
#include "llm/gguf.hpp"
#include "support/net_support.hpp"

namespace tolvex::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::put;
using testing::TempDir;

// Every chat reply ends with this footer. Its leading blank line separates it from the answer.
const std::string kFooter = "\n\nVerified execution across local CPU tensor memory under the Tolvex AI Constitution.";

// One random model file for the whole binary (written once, copied or linked per test).
const fs::path& shared_model() {
  // The function-local statics are initialised once per process, and thread-safely. The lambda
  // writes the random model on the first call, and every later call returns the same path.
  static TempDir dir;
  static const fs::path path = [] {
    fs::path p = dir.path / "model.gguf";
    testing::write_test_model(p);
    return p;
  }();
  return path;
}

// Each test gets a models directory, a 20-second lookup timeout and an executable directory under
// its own temp dir. The "beside the program" tokenizer search therefore looks in data/bin, which
// exists only when a test creates it.
class LocalModel : public ::testing::Test {
 protected:
  LocalModel() {
    models = data.path / "models";
    fs::create_directories(models);
    options = EngineOptions::defaults();
    options.lookup_timeout = std::chrono::seconds(20);
    options.executable_dir = data.path / "bin";
  }
  // Clears the fixed clock that a test may have set, so it cannot reach later tests in the same
  // binary.
  ~LocalModel() override { common::set_clock_for_tests({}); }

  // Builds the engine from the current options and replaces any previous one, so a test may change
  // options before calling this. ask and core call it lazily when no engine exists yet.
  std::shared_ptr<EngineState>& make_engine() {
    engine = engine_state_init(models, io.io().get_executor(), options);
    return engine;
  }
  // The model under its real name, grown (sparsely) past the scan's size floor.
  void place_model() {
    fs::copy_file(shared_model(), models / "Llama-3.2-1B-Tolvex.gguf");
    fs::resize_file(models / "Llama-3.2-1B-Tolvex.gguf", kMinModelFileBytes);
  }
  // offline() turns web search off, so by default no look-up URL is requested.
  InferenceResult ask(const std::string& prompt, InferenceSettings s = offline()) {
    if (!engine) make_engine();
    return io.run(run_local_inference(*engine, prompt, s));
  }
  // Calls llm_core with an explicit model path, so the model file may sit anywhere rather than
  // being found by the models-directory scan.
  InferenceResult core(const fs::path& model, const std::string& prompt) {
    if (!engine) make_engine();
    const InferenceSettings s = offline();
    return io.run(llm_core(*engine, model, prompt, s));
  }
  static InferenceSettings offline() {
    InferenceSettings s = default_request_settings();
    s.web_search = false;
    return s;
  }

  TempDir data;
  fs::path models;
  EngineOptions options;
  tolvex::testing::IoRunner io{2};
  std::shared_ptr<EngineState> engine;
};

// The seed follows from the fixed clock, so two identical offline asks must compare equal in their
// whole result.
TEST_F(LocalModel, AnswersFramedWithTheRealTokenizerAndRepeatsWithTheSameSeed) {
  auto real = testing::llama3_tokenizer();
  if (!real) GTEST_SKIP() << "Llama 3 tokenizer.json not available (npm unreachable); chat path not run with it";
  fs::copy_file(*real, models / "tokenizer.json");
  place_model();
  common::set_clock_for_tests([] { return common::from_unix_seconds(1800000000); });
  auto first = ask("hello");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->text.starts_with("[Neural Core: Llama-3.2-1B-Tolvex.gguf \u00b7 Epoch 1 \u00b7 "
                                      "LoRA sha256:genesis \u00b7 Offline Air-Gapped Mode]\n\n"))
      << first->text;
  EXPECT_TRUE(first->text.ends_with(kFooter));
  EXPECT_GE(first->tokens, 16u);
  // The answer has between 16 and 92 tokens.
  EXPECT_LE(first->tokens, 68u + 24u);
  EXPECT_EQ(ask("hello"), first);  // same clock, same seed, same answer
  // Grounding on: the look-up finds nothing here (no reply is served), so the plain system turn is used.
  testing::FakeCurl curl;
  InferenceSettings grounded = default_request_settings();
  auto local = ask("hello", grounded);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_NE(local->text.find("\u00b7 Local Neural Weights]"), std::string::npos);
  // With grounding on, the dictionary and then the Wikipedia search are requested, in that order,
  // before the model answers.
  EXPECT_EQ(curl.urls(), (std::vector<std::string>{"https://api.dictionaryapi.dev/api/v2/entries/en/hello",
                                                   "https://en.wikipedia.org/w/api.php?action=query&list=search&"
                                                   "srsearch=hello&format=json&utf8=1&srlimit=1"}));
}

// After the first answer, the tokenizer is deleted and the model emptied. A second answer
// therefore shows that neither is read again.
TEST_F(LocalModel, LoadedOnceAndKept) {
  put(models, "tokenizer.json", testing::marker_tokenizer_json());
  place_model();
  auto first = ask("hello");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  fs::remove(models / "tokenizer.json");
  // Size 0 puts this file below the scan's size floor, so the next scan picks other.gguf.
  fs::resize_file(models / "Llama-3.2-1B-Tolvex.gguf", 0);
  // Another file name: the cached model answers, the label names this call's file.
  fs::copy_file(shared_model(), models / "other.gguf");
  fs::resize_file(models / "other.gguf", kMinModelFileBytes);
  auto second = ask("hello again");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->text.starts_with("[Neural Core: other.gguf \u00b7")) << second->text;
}

TEST_F(LocalModel, TokenizerSearchOrder) {
  const std::string tok = testing::marker_tokenizer_json();
  struct Case {
    const char* name;
    bool beside_model, beside_program, served;
    bool copied_to_models;
  };
  const Case cases[] = {
      {"beside the model file: copied", true, true, true, true},
      {"beside the program: copied", false, true, true, true},
      {"nowhere: downloaded", false, false, true, true},
  };
  // Each case clears the models and bin directories and drops the engine, so no tokenizer or
  // cached state carries over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir elsewhere;
    fs::remove_all(models);
    fs::remove_all(data.path / "bin");
    fs::create_directories(models);
    engine.reset();
    const fs::path model = elsewhere.path / "m.gguf";
    fs::copy_file(shared_model(), model);
    if (c.beside_model) put(elsewhere.path, "tokenizer.json", tok);
    if (c.beside_program) put(data.path / "bin", "tokenizer.json", tok);
    testing::FakeCurl curl;
    // The reply is registered in every case, but it is requested only when no local copy exists.
    if (c.served) curl.reply("https://huggingface.co/unsloth/Llama-3.2-1B-Instruct/resolve/main/tokenizer.json", tok);
    auto r = core(model, "hi");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(fs::exists(models / "tokenizer.json"), c.copied_to_models);
    // Exactly one download happens, and only when neither local location has a tokenizer.
    EXPECT_EQ(curl.urls().size(), c.beside_model || c.beside_program ? 0u : 1u);
  }
}

TEST_F(LocalModel, TokenizerDownloadFailuresLeaveNothingBehind) {
  const fs::path model = data.path / "m.gguf";
  fs::copy_file(shared_model(), model);
  testing::FakeCurl curl;
  // Not served (curl fails), then served but not a tokenizer.
  for (const char* body : {static_cast<const char*>(nullptr), "{\"not\":\"a tokenizer\"}"}) {
    if (body) curl.reply("https://huggingface.co/unsloth/Llama-3.2-1B-Instruct/resolve/main/tokenizer.json", body);
    auto r = core(model, "hi");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("Failed to load tokenizer from " + (models / "tokenizer.json").string() + ": "))
        << r.error().message();
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path());
    // The message is built only when the expectation fails, that is when left is non-empty, so
    // front() always has an element.
    EXPECT_TRUE(left.empty()) << left.front();
  }
  // The registered reply is kept from the second pass onward. Two URLs mean one fetch per failed
  // call.
  EXPECT_EQ(curl.urls().size(), 2u);  // the search starts over on every call until a load succeeds
}

TEST_F(LocalModel, BrokenTokenizerIsSetAsideAndReplaced) {
  put(models, "tokenizer.json", "{broken");
  testing::FakeCurl curl;
  curl.reply("https://huggingface.co/unsloth/Llama-3.2-1B-Instruct/resolve/main/tokenizer.json",
             testing::marker_tokenizer_json());
  const fs::path model = data.path / "m.gguf";
  fs::copy_file(shared_model(), model);
  auto r = core(model, "hi");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  int aside = 0;
  for (const auto& e : fs::directory_iterator(models))
    aside += e.path().filename().string().starts_with("tokenizer.json.invalid-");
  // The broken file is renamed with the "tokenizer.json.invalid-" prefix rather than deleted, and
  // exactly one such file remains.
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(testing::slurp(models / "tokenizer.json"), testing::marker_tokenizer_json());
}

TEST_F(LocalModel, ModelFileErrors) {
  put(models, "tokenizer.json", testing::marker_tokenizer_json());
  const fs::path truncated = data.path / "truncated.gguf";
  fs::copy_file(shared_model(), truncated);
  // Halving the copy cuts the file short, so reading the GGUF header fails.
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  const fs::path not_llama = data.path / "not-llama.gguf";
  llm::GgufWriter other;
  // A GGUF holding only the architecture key "gpt2" passes the header read but fails model
  // initialisation.
  other.set("general.architecture", llm::GgufValue::str("gpt2"));
  ASSERT_TRUE(other.write(not_llama));
  // The inference layer's error travels inside the engine's, kind and all.
  struct Case {
    fs::path path;
    EngineError::Kind kind;
    llm::LlmError::Kind llm_kind;
    std::string error;
  };
  const Case cases[] = {
      {data.path / "missing.gguf", EngineError::Kind::ModelOpenFailed, llm::LlmError::Kind::Io,
       "Failed to open model file " + (data.path / "missing.gguf").string() + ": No such file or directory"},
      {truncated, EngineError::Kind::ModelHeaderFailed, llm::LlmError::Kind::Format,
       "Failed to read GGUF header from " + truncated.string() + ": "},
      {not_llama, EngineError::Kind::ModelInitFailed, llm::LlmError::Kind::Unsupported,
       "Failed to initialize QLlama model weights: unsupported architecture 'gpt2' (expected llama)"},
  };
  for (const auto& c : cases) {
    auto r = core(c.path, "hi");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(r.error().kind, c.kind) << c.error;
    EXPECT_EQ(r.error().llm.kind, c.llm_kind) << c.error;
  }
  // A load error leaves the slot empty: a good file loads afterwards.
  EXPECT_TRUE(core(shared_model(), "hi").has_value());
}

TEST_F(LocalModel, PromptLongerThanTheContext) {
  put(models, "tokenizer.json", testing::marker_tokenizer_json());
  // Two 3000-character runs separated by a space are encoded to more than the 4096-token context.
  // The result is an error, not truncation.
  auto r = core(shared_model(), std::string(3000, 'q') + " " + std::string(3000, 'z'));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Prompt too long: ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" tokens exceed the context of 4096 tokens")) << r.error().message();
  EXPECT_TRUE(core(shared_model(), "short").has_value());  // the model is fine afterwards
}

// Four requests on one engine are started before any is awaited. All of them have to finish with
// an answer.
TEST_F(LocalModel, ConcurrentRequestsAllAnswer) {
  put(models, "tokenizer.json", testing::marker_tokenizer_json());
  place_model();
  make_engine();
  const InferenceSettings s = offline();
  std::vector<std::future<InferenceResult>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(asio::co_spawn(io.io(), run_local_inference(*engine, "question " + std::to_string(i), s),
                                  asio::use_future));
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

// Four threads, 16 workers queued behind a held lock. Each worker records its turn and holds the
// lock across a timer wait.
TEST(AsyncMutex, OneHolderAtATimeInArrivalOrderAcrossThreads) {
  tolvex::testing::IoRunner io{4};
  AsyncMutex mutex;
  // The plain ints and the vector are shared across threads with no other synchronisation, so the
  // mutex must also order their memory.
  int holders = 0, most = 0, done = 0;  // changed only while holding the mutex
  std::vector<int> order;
  auto worker = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    most = std::max(most, ++holders);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);  // the lock is held across a suspension
    --holders;
    ++done;
  };
  std::vector<std::future<void>> f;
  {
    // Queue everyone behind a first holder so that the arrival order is known.
    auto first = io.run([&]() -> asio::awaitable<AsyncMutex::Guard> { co_return co_await mutex.lock(); }());
    for (int i = 0; i < 16; ++i) {
      // Spawning waits until the new worker is counted as waiting, so worker i is always the (i +
      // 1)th in line.
      f.push_back(asio::co_spawn(io.io(), worker(i), asio::use_future));
      while (mutex.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    EXPECT_FALSE(mutex.idle());
  }  // the first holder lets go
  // get() blocks until each worker finishes and rethrows any exception it raised.
  for (auto& x : f) x.get();
  // A peak of one holder shows mutual exclusion, even though each holder suspends while holding
  // the lock.
  EXPECT_EQ(most, 1);
  EXPECT_EQ(done, 16);
  std::vector<int> want(16);
  std::iota(want.begin(), want.end(), 0);
  // Order 0 to 15 shows the lock was handed over in arrival order.
  EXPECT_EQ(order, want);
  EXPECT_TRUE(mutex.idle());
}

}  // namespace
}  // namespace tolvex::engine
