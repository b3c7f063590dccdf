#include "llm/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "llm/quant.hpp"
#include "llm/random_model.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::llm {
namespace {

// A model together with the bytes its file view points into.
struct Loaded {
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  std::optional<Model> model;
  std::string error;
  LlmError::Kind kind = LlmError::Kind::Format;
};

template <class File>
void load_into(Loaded& l, File f, LoadOptions opts) {
  if (!f) {
    l.error = f.error().message();
    l.kind = f.error().kind;
    return;
  }
  auto m = Model::load(std::move(*f), opts);
  if (m) {
    l.model.emplace(std::move(*m));
  } else {
    l.error = m.error().message();
    l.kind = m.error().kind;
  }
}

Loaded load_bytes(std::vector<std::uint8_t> bytes, LoadOptions opts = {}) {
  Loaded l;
  l.bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  load_into(l, GgufFile::parse(*l.bytes), opts);
  return l;
}

// A model read from a file on disk (its map), with or without the weight copy.
Loaded load_file(const std::filesystem::path& path, bool copy_weights) {
  Loaded l;
  load_into(l, GgufFile::open(path), {.copy_weights = copy_weights});
  return l;
}

RandomModelOptions tiny(std::string type) {
  RandomModelOptions o;
  o.shape = *random_shape("tiny");
  o.type = std::move(type);
  o.seed = 5;
  return o;
}

Loaded load_random(const RandomModelOptions& o, LoadOptions opts = {}) {
  auto w = random_llama(o);
  EXPECT_TRUE(w) << w.error().message();
  return load_bytes(w->to_bytes(), opts);
}

bool write_random(const RandomModelOptions& o, const std::filesystem::path& path) {
  auto w = random_llama(o);
  EXPECT_TRUE(w) << w.error().message();
  return w && w->write(path);
}

const std::vector<std::uint32_t> kPrompt = {1, 17, 300, 42, 7, 99, 511};

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

TEST(Model, ReportsShapeAndSpecialTokens) {
  auto l = load_random(tiny("q4_k_m"));
  ASSERT_TRUE(l.model) << l.error;
  const ModelInfo& in = l.model->info();
  EXPECT_EQ(in.architecture, "llama");
  EXPECT_EQ(in.vocab_size, 512u);
  EXPECT_EQ(in.context_length, 256u);
  EXPECT_EQ(in.n_layer, 2u);
  EXPECT_EQ(in.head_dim, 64u);
  EXPECT_EQ(in.n_head_kv, 2u);
  EXPECT_EQ(in.bos_token_id, 1u);
  EXPECT_EQ(in.eos_token_id, 2u);
  EXPECT_FALSE(in.eot_token_id);
  EXPECT_TRUE(in.tied_output);
  EXPECT_EQ(l.model->context_length(), 256u);
}

TEST(Model, PromptPassMatchesTokenByTokenThroughTheCache) {
  for (const char* type : {"f32", "f16", "q8_0", "q5_1", "q4_k_m", "q5_k_m"}) {
    auto l = load_random(tiny(type));
    ASSERT_TRUE(l.model) << l.error;
    Model& m = *l.model;
    auto batch = m.forward(kPrompt, 0);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->size(), 512u);
    EXPECT_EQ(m.cache_length(), kPrompt.size());

    m.clear_cache();
    std::vector<float> last;
    for (std::size_t i = 0; i < kPrompt.size(); ++i) {
      auto r = m.forward(std::span(&kPrompt[i], 1), i);
      ASSERT_TRUE(r) << r.error().message();
      last = *r;
    }
    // Every token takes the same arithmetic path alone or in a batch.
    EXPECT_EQ(*batch, last) << type;

    // Two batches: 4 tokens then 3.
    m.clear_cache();
    ASSERT_TRUE(m.forward(std::span(kPrompt.data(), 4), 0));
    auto split = m.forward(std::span(kPrompt.data() + 4, 3), 4);
    ASSERT_TRUE(split);
    EXPECT_EQ(*batch, *split) << type;
  }
}

// The whole forward pass on every kernel level: each level keeps batched and
// single-token results identical, and all levels agree with the scalar
// reference. Activations are rounded to 8 bits before each product and keys
// and values to f16 in the cache, so a summation-order difference that moves
// a value across a rounding boundary changes it by a whole step; the levels
// agree to a few such steps. The long prompt spans several key and token
// tiles of the attention kernels.
TEST(Model, EveryKernelLevelAgreesWithTheScalarPath) {
  std::vector<std::uint32_t> long_prompt(70);
  for (std::size_t i = 0; i < long_prompt.size(); ++i) long_prompt[i] = static_cast<std::uint32_t>((i * 53 + 5) % 512);
  struct Case {
    const char* type;
    const std::vector<std::uint32_t>* prompt;
  };
  const Case cases[] = {{"q4_k_m", &kPrompt}, {"q5_k_m", &kPrompt},   {"q8_0", &kPrompt},      {"q4_0", &kPrompt},
                        {"q4_1", &kPrompt},   {"q5_0", &kPrompt},     {"q5_1", &kPrompt},      {"f16", &kPrompt},
                        {"bf16", &kPrompt},   {"q8_0", &long_prompt}, {"q4_k_m", &long_prompt}};
  for (const auto& c : cases) {
    const auto& prompt = *c.prompt;
    std::vector<float> reference;
    for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
      set_isa_limit(isa);
      if (detected_isa() != isa) continue;
      auto l = load_random(tiny(c.type));
      ASSERT_TRUE(l.model) << l.error;
      auto batch = l.model->forward(prompt, 0);
      ASSERT_TRUE(batch);
      l.model->clear_cache();
      std::vector<float> last;
      for (std::size_t i = 0; i < prompt.size(); ++i) last = *l.model->forward(std::span(&prompt[i], 1), i);
      EXPECT_EQ(*batch, last) << c.type << " " << isa_name(isa) << " " << prompt.size();
      if (isa == Isa::Scalar) {
        reference = *batch;
        continue;
      }
      float scale = 0;
      for (float v : reference) scale = std::max(scale, std::fabs(v));
      EXPECT_LE(max_abs_diff(*batch, reference), 1e-2f * scale) << c.type << " " << isa_name(isa);
    }
    set_isa_limit(Isa::Avx512);
  }
}

// A mapped file's weights are copied slice by slice while the copied pages
// of the map are let go; the copy, the map itself and caller memory must
// give the same model.
TEST(Model, WeightsCopiedOutOfAMappedFileEqualTheFile) {
  tolvex::testing::TempDir dir;
  const auto path = dir.path / "m.gguf";
  ASSERT_TRUE(write_random(tiny("f32"), path));
  ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{4} << 20);  // more than one slice
  auto in_memory = load_random(tiny("f32"));
  ASSERT_TRUE(in_memory.model) << in_memory.error;
  const auto want = in_memory.model->forward(kPrompt, 0);
  ASSERT_TRUE(want);
  for (bool copy : {true, false}) {
    auto l = load_file(path, copy);
    ASSERT_TRUE(l.model) << l.error;
    auto got = l.model->forward(kPrompt, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want) << "copy " << copy;
  }
}

// Weights left in the file's map keep the plain layout of the 32-wide
// formats (the copy packs them in panels): the same model up to float
// summation order, and steps still equal the batch.
TEST(Model, PackedAndPlainLayoutsAgree) {
  tolvex::testing::TempDir dir;
  const auto path = dir.path / "m.gguf";
  ASSERT_TRUE(write_random(tiny("q8_0"), path));
  std::vector<float> results[2];
  for (bool copy : {true, false}) {
    auto l = load_file(path, copy);
    ASSERT_TRUE(l.model) << l.error;
    Model* m = &*l.model;
    auto batch = m->forward(kPrompt, 0);
    ASSERT_TRUE(batch);
    m->clear_cache();
    std::vector<float> last;
    for (std::size_t i = 0; i < kPrompt.size(); ++i) last = *m->forward(std::span(&kPrompt[i], 1), i);
    EXPECT_EQ(*batch, last) << "copy " << copy;
    results[copy] = *batch;
  }
  float scale = 0;
  for (float v : results[0]) scale = std::max(scale, std::fabs(v));
  EXPECT_LE(max_abs_diff(results[0], results[1]), 1e-2f * scale);  // as between kernel levels
}

TEST(Model, LongPromptsGoThroughInSlicesWithTheSameResult) {
  auto o = tiny("q4_k_m");
  o.shape.context_length = 1024;
  auto l = load_random(o);
  ASSERT_TRUE(l.model) << l.error;
  std::vector<std::uint32_t> ids(600);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 37 + 11) % 512);
  auto whole = l.model->forward(ids, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(l.model->cache_length(), 600u);
  l.model->clear_cache();
  ASSERT_TRUE(l.model->forward(std::span(ids.data(), 100), 0));
  auto rest = l.model->forward(std::span(ids.data() + 100, 500), 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*whole, *rest);
}

// A batch whose quantized activations outgrow a core's cache is multiplied
// in token tiles (here the feed-forward output's 8192-wide input: the
// k-quants' rows in tiles of 1 MiB, the last ending in a short multi-token
// group; panels take up to 6 MiB, so f16's f32 rows go in two tiles and
// bf16's in one, over several chunks of each row); every token still gets
// the arithmetic of a one-token step, and the second layer's keys and values
// carry any slip in an earlier token into the last logits.
TEST(Model, BatchesSplitIntoTokenTilesMatchTokenByToken) {
  for (const char* type : {"q4_k_m", "q5_k_m", "f16", "bf16"}) {
    auto o = tiny(type);
    o.shape.n_ff = 8192;
    auto l = load_random(o);
    ASSERT_TRUE(l.model) << l.error;
    Model& m = *l.model;
    std::vector<std::uint32_t> ids(250);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 53 + 3) % 512);
    auto batch = m.forward(ids, 0);
    ASSERT_TRUE(batch) << batch.error().message();
    m.clear_cache();
    std::vector<float> last;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto r = m.forward(std::span(&ids[i], 1), i);
      ASSERT_TRUE(r) << r.error().message();
      last = std::move(*r);
    }
    EXPECT_EQ(*batch, last) << type;
  }
}

TEST(Model, ClearingTheCacheRestoresTheFirstResult) {
  auto l = load_random(tiny("q4_0"));
  ASSERT_TRUE(l.model) << l.error;
  auto first = l.model->forward(kPrompt, 0);
  ASSERT_TRUE(first);
  const std::uint32_t more[] = {3, 4, 5};
  ASSERT_TRUE(l.model->forward(more, kPrompt.size()));
  l.model->clear_cache();
  EXPECT_EQ(l.model->cache_length(), 0u);
  auto again = l.model->forward(kPrompt, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  // Re-evaluating from an earlier position replaces the later entries.
  const std::uint32_t tail[] = {kPrompt.back()};
  auto rewound = l.model->forward(tail, kPrompt.size() - 1);
  ASSERT_TRUE(rewound);
  EXPECT_LE(max_abs_diff(*first, *rewound), 1e-3f);
}

TEST(Model, TiedOutputEqualsAnExplicitCopyAndRopeFactorsOfOneEqualNone) {
  auto o = tiny("q8_0");
  auto base = load_random(o);
  o.explicit_output = true;
  auto copy = load_random(o);
  o.explicit_output = false;
  o.rope_freqs = std::vector<float>(32, 1.0f);
  auto ones = load_random(o);
  o.rope_freqs = std::vector<float>(32, 4.0f);
  auto fours = load_random(o);
  ASSERT_TRUE(base.model && copy.model && ones.model && fours.model);
  EXPECT_FALSE(copy.model->info().tied_output);
  EXPECT_TRUE(ones.model->info().has_rope_freqs);
  auto a = base.model->forward(kPrompt, 0), b = copy.model->forward(kPrompt, 0);
  auto c = ones.model->forward(kPrompt, 0), d = fours.model->forward(kPrompt, 0);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_GT(max_abs_diff(*a, *d), 1e-3f);  // the factors are applied
}

TEST(Model, ContextGuardAndBadInputsLeaveTheCacheAlone) {
  auto l = load_random(tiny("q8_0"), {.context_length = 8});
  ASSERT_TRUE(l.model) << l.error;
  Model& m = *l.model;
  EXPECT_EQ(m.context_length(), 8u);
  const std::vector<std::uint32_t> nine(9, 5);
  auto r = m.forward(nine, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LlmError::prompt_too_long(9, 8));
  EXPECT_EQ(r.error().message(), "Prompt too long: 9 tokens exceed the context of 8 tokens");
  ASSERT_TRUE(m.forward(std::span(nine.data(), 8), 0));
  const std::uint32_t one[] = {5};
  r = m.forward(one, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LlmError::prompt_too_long(9, 8));
  EXPECT_EQ(m.cache_length(), 8u);

  struct Case {
    std::vector<std::uint32_t> tokens;
    std::size_t pos;
    LlmError::Kind kind;
    const char* message;
  };
  using K = LlmError::Kind;
  const Case cases[] = {
      {{}, 0, K::Empty, "no tokens to evaluate"},
      {{512}, 0, K::OutOfRange, "token id 512 is outside the vocabulary of 512"},
      {{1, 4294967295u}, 0, K::OutOfRange, "token id 4294967295 is outside the vocabulary of 512"},
      {{1}, 9, K::OutOfRange, "position 9 is past the 8 cached positions"},
  };
  for (const auto& c : cases) {
    auto e = m.forward(c.tokens, c.pos);
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error(), (LlmError{c.kind, c.message}));
    EXPECT_EQ(m.cache_length(), 8u);
  }
}

// Copies a file through a writer, letting `edit` change metadata and tensors.
std::vector<std::uint8_t> rewrite(const std::vector<std::uint8_t>& bytes,
                                  const std::function<bool(std::string&, GgufValue&)>& edit_kv,
                                  const std::function<bool(GgufTensorInfo&)>& edit_tensor) {
  auto f = GgufFile::parse(bytes);
  GgufWriter w;
  for (auto [k, v] : f->metadata())
    if (edit_kv(k, v)) w.set(k, v);
  for (auto t : f->tensors()) {
    const GgufTensorInfo orig = t;
    if (!edit_tensor(t)) continue;
    w.add_tensor(t.name, t.dims, t.type, [orig](std::span<std::uint8_t> out) {
      std::memcpy(out.data(), orig.data, std::min<std::size_t>(out.size(), orig.n_bytes));
    });
  }
  return w.to_bytes();
}

TEST(Model, LoadErrorsNameTheProblem) {
  const auto good = random_llama(tiny("q8_0"))->to_bytes();
  auto keep_kv = [](std::string&, GgufValue&) { return true; };
  auto keep_t = [](GgufTensorInfo&) { return true; };
  struct Case {
    std::function<bool(std::string&, GgufValue&)> kv;
    std::function<bool(GgufTensorInfo&)> t;
    LlmError::Kind kind;
    const char* message;
  };
  using K = LlmError::Kind;
  const Case cases[] = {
      {[](std::string& k, GgufValue& v) {
         if (k == "general.architecture") v.text = "gpt2";
         return true;
       },
       keep_t, K::Unsupported, "unsupported architecture 'gpt2'"},
      {[](std::string& k, GgufValue&) { return k != "llama.embedding_length"; }, keep_t, K::BadModel,
       "missing metadata 'llama.embedding_length'"},
      {[](std::string& k, GgufValue& v) {
         if (k == "llama.attention.head_count") v.uint = 3;
         return true;
       },
       keep_t, K::BadModel, "inconsistent head counts"},
      {[](std::string& k, GgufValue& v) {
         if (k == "llama.block_count") v = GgufValue::str("two");
         return true;
       },
       keep_t, K::BadModel, "metadata 'llama.block_count' is not a non-negative integer"},
      {[](std::string& k, GgufValue& v) {
         if (k == "llama.vocab_size") v.uint = 1000;
         return true;
       },
       keep_t, K::BadModel, "disagrees with token_embd.weight"},
      {keep_kv, [](GgufTensorInfo& t) { return t.name != "blk.1.ffn_up.weight"; }, K::BadModel,
       "missing tensor 'blk.1.ffn_up.weight'"},
      {keep_kv,
       [](GgufTensorInfo& t) {
         if (t.name == "blk.0.attn_k.weight") t.dims = {256, 256};
         return true;
       },
       K::BadModel, "tensor 'blk.0.attn_k.weight' has shape [256, 256], expected [256, 128]"},
      {keep_kv,
       [](GgufTensorInfo& t) {
         if (t.name == "blk.0.attn_q.weight") t.type = GgmlType::Q8_1;
         return true;
       },
       K::Unsupported, "tensor 'blk.0.attn_q.weight' has unsupported tensor type q8_1"},
      {keep_kv,
       [](GgufTensorInfo& t) {
         if (t.name == "blk.1.ffn_norm.weight") t.name = "rope_freqs.weight";
         return true;
       },
       K::BadModel, "tensor 'rope_freqs.weight' has shape [256], expected [32]"},
  };
  for (const auto& c : cases) {
    auto l = load_bytes(rewrite(good, c.kv, c.t));
    ASSERT_FALSE(l.model) << c.message;
    EXPECT_NE(l.error.find(c.message), std::string::npos) << l.error;
    EXPECT_EQ(l.kind, c.kind) << l.error;
  }
  EXPECT_TRUE(load_bytes(rewrite(good, keep_kv, keep_t)).model);
}

}  // namespace
}  // namespace tolvex::llm
