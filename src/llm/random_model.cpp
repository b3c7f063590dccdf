/*
 * Builds a llama-architecture GGUF writer filled with seeded random weights and a synthetic
 * byte-level BPE vocabulary. random_llama checks the type name and shape, then writes model and
 * tokenizer metadata, with the vocabulary coming from add_vocabulary. It then registers each
 * tensor with a fill callback: matrix_fill draws uniform values per row and quantizes them, while
 * vector_fill copies prepared f32 values. A single seed counter advances once per mat or norm
 * call, so the order of those calls fixes every tensor's values.
 */
#include "llm/random_model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "llm/pool.hpp"
#include "llm/quant.hpp"

namespace tolvex::llm {
namespace {

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform values in [-amp, amp), one independent stream per row.
GgufWriter::Fill matrix_fill(GgmlType type, std::uint64_t cols, std::uint64_t rows, std::uint64_t seed, float amp) {
  return [=](std::span<std::uint8_t> out) {
    const std::size_t rb = row_bytes(type, cols);
    parallel_for(rows, 64, [&](std::size_t b, std::size_t e) {
      std::vector<float> row(cols);
      for (std::size_t r = b; r < e; ++r) {
        // Each row's state depends only on the seed and the row index, so the values do not change
        // with how parallel_for splits rows among threads.
        std::uint64_t s = seed * 0x100000001b3ULL + r;
        // The top 24 bits scaled by 2^-23 lie in [0, 2), and subtracting one gives [-1, 1); bits 0
        // give -amp and bits 2^23 give 0.
        for (auto& x : row) x = amp * (static_cast<float>(splitmix(s) >> 40) * 0x1.0p-23f - 1.0f);
        quantize_row(type, row.data(), out.data() + r * rb, cols);
      }
    });
  };
}

GgufWriter::Fill vector_fill(std::vector<float> values) {
  return [values = std::move(values)](std::span<std::uint8_t> out) {
    // Writes values.size() * 4 bytes, one f32 per value, so the span must hold at least that many.
    std::memcpy(out.data(), values.data(), values.size() * 4);
  };
}

// The byte-level alphabet of a "gpt2" vocabulary: printable bytes stand for
// themselves, the others for the code points from U+0100 on, in byte order.
std::string byte_symbol(unsigned b) {
  const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
  unsigned cp = b;
  if (!printable) {
    // A non-printable byte maps to U+0100 plus the number of non-printable bytes below it: byte 0
    // becomes U+0100 and byte 0x20 becomes U+0120.
    cp = 0x100;
    for (unsigned x = 0; x < b; ++x)
      if (!((x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE))) ++cp;
  }
  std::string out;
  // Code points here stay below U+0800 (at most U+0100 plus 68 non-printable bytes), so one or two
  // UTF-8 bytes suffice; U+0120 encodes as C4 A0.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A complete byte-level BPE vocabulary of `vocab` ids: the begin and end
// tokens (and, for vocabularies past 128000, every id from 128000 on) are
// control tokens; the 256 byte symbols take the first free ids; every other
// id is a merge of an earlier token with a byte symbol, two-byte tokens
// first, so each merge names two existing tokens.
void add_vocabulary(GgufWriter& w, std::uint64_t vocab, std::uint32_t bos, std::uint32_t eos) {
  // For 128000 ids or fewer, first_special equals vocab, so only bos and eos are control ids.
  const std::uint64_t first_special = vocab > 128000 ? 128000 : vocab;
  auto is_control = [&](std::uint64_t id) { return id == bos || id == eos || id >= first_special; };
  std::vector<GgufValue> tokens(vocab), types(vocab), merges;
  std::vector<std::string> bytes(256);
  std::uint64_t id = 0;
  auto next_free = [&] {
    while (id < vocab && is_control(id)) ++id;
    return id;
  };
  // Bytes take ids in order, skipping control ids; with bos 1 and eos 2, byte 0 gets id 0 and
  // bytes 1 to 255 get ids 3 to 257. A vocabulary too small for all 256 stops early and adds no
  // merges.
  for (unsigned b = 0; b < 256 && next_free() < vocab; ++b, ++id) {
    bytes[b] = byte_symbol(b);
    tokens[id] = GgufValue::str(bytes[b]);
    types[id] = GgufValue::i32(1);
  }
  // Token strings of the previous length, extended by every byte in turn.
  std::vector<std::string> prev(bytes.begin(), bytes.end()), cur;
  std::size_t pi = 0, bi = 0;
  // next_free also moves id past control ids, so the id written below is always a free one.
  while (next_free() < vocab) {
    // Once every token of the previous length has been extended by all 256 bytes, the tokens just
    // built become the ones to extend. For the tiny shape, ids 258 to 511 are the merges of byte
    // 0's symbol with bytes 0 to 253.
    if (pi == prev.size()) {
      prev = std::move(cur);
      cur.clear();
      pi = 0;
    }
    const std::string& a = prev[pi];
    const std::string& b = bytes[bi];
    merges.push_back(GgufValue::str(a + " " + b));
    cur.push_back(a + b);
    tokens[id] = GgufValue::str(a + b);
    types[id++] = GgufValue::i32(1);
    if (++bi == 256) {
      bi = 0;
      ++pi;
    }
  }
  // The loops above skip control ids, so naming them here overwrites nothing; type 3 marks them,
  // against type 1 for every other token.
  for (std::uint64_t c = 0; c < vocab; ++c) {
    if (!is_control(c)) continue;
    std::string name = fmt::format("<|special_{}|>", c);
    if (c == bos) name = "<|begin_of_text|>";
    if (c == eos) name = "<|end_of_text|>";
    tokens[c] = GgufValue::str(std::move(name));
    types[c] = GgufValue::i32(3);
  }
  w.set("tokenizer.ggml.model", GgufValue::str("gpt2"));
  w.set("tokenizer.ggml.pre", GgufValue::str("default"));
  w.set("tokenizer.ggml.tokens", GgufValue::arr(GgufValueType::STRING, std::move(tokens)));
  w.set("tokenizer.ggml.token_type", GgufValue::arr(GgufValueType::INT32, std::move(types)));
  w.set("tokenizer.ggml.merges", GgufValue::arr(GgufValueType::STRING, std::move(merges)));
}

}  // namespace

std::optional<RandomShape> random_shape(std::string_view name) {
  if (name == "tiny") return RandomShape{512, 256, 2, 4, 2, 512, 256};
  if (name == "1b") return RandomShape{128256, 2048, 16, 32, 8, 8192, 131072};
  return std::nullopt;
}

std::expected<GgufWriter, LlmError> random_llama(const RandomModelOptions& o) {
  const RandomShape& s = o.shape;
  GgmlType base, special;
  // The _m mixes put Q6_K on token_embd, output, attn_v and ffn_down, and the base type on the
  // other matrices.
  if (o.type == "q4_k_m" || o.type == "q5_k_m") {
    base = o.type == "q4_k_m" ? GgmlType::Q4_K : GgmlType::Q5_K;
    special = GgmlType::Q6_K;
  } else {
    auto t = type_from_name(o.type);
    if (!t || !has_quantizer(*t))
      return llm_error(LlmError::Kind::Unsupported, fmt::format("no quantizer for type '{}'", o.type));
    base = special = *t;
  }
  if (s.n_head == 0 || s.n_head_kv == 0 || s.n_embd % s.n_head != 0 || s.n_head % s.n_head_kv != 0)
    return llm_error(LlmError::Kind::Shape, "inconsistent head counts");
  const std::uint64_t hd = s.n_embd / s.n_head;
  // Every matrix row is n_embd or n_ff values long (attn_output's n_head * hd equals n_embd), so
  // checking these two widths against each block size covers all quantized rows.
  for (GgmlType t : {base, special}) {
    const std::uint64_t bs = type_info(t)->block_size;
    if (s.n_embd % bs != 0 || s.n_ff % bs != 0)
      return llm_error(LlmError::Kind::Shape,
                       fmt::format("width {} and ff {} must be multiples of {}", s.n_embd, s.n_ff, bs));
  }
  if (o.rope_freqs && o.rope_freqs->size() != hd / 2)
    return llm_error(LlmError::Kind::Shape, fmt::format("rope_freqs needs {} values", hd / 2));

  GgufWriter w;
  w.set("general.architecture", GgufValue::str("llama"));
  w.set("general.name", GgufValue::str(fmt::format("tolvex-random-{}", o.type)));
  w.set("general.alignment", GgufValue::u32(32));
  w.set("llama.context_length", GgufValue::u32(static_cast<std::uint32_t>(s.context_length)));
  w.set("llama.embedding_length", GgufValue::u32(static_cast<std::uint32_t>(s.n_embd)));
  w.set("llama.block_count", GgufValue::u32(static_cast<std::uint32_t>(s.n_layer)));
  w.set("llama.feed_forward_length", GgufValue::u32(static_cast<std::uint32_t>(s.n_ff)));
  w.set("llama.attention.head_count", GgufValue::u32(static_cast<std::uint32_t>(s.n_head)));
  w.set("llama.attention.head_count_kv", GgufValue::u32(static_cast<std::uint32_t>(s.n_head_kv)));
  w.set("llama.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-5f));
  w.set("llama.rope.freq_base", GgufValue::f32(500000.0f));
  w.set("llama.rope.dimension_count", GgufValue::u32(static_cast<std::uint32_t>(hd)));
  w.set("llama.vocab_size", GgufValue::u32(static_cast<std::uint32_t>(s.vocab)));
  // Only a vocabulary past 128009 holds both ids 128000 and 128009; smaller ones use ids 1 and 2.
  const bool llama3_vocab = s.vocab > 128009;
  const std::uint32_t bos = llama3_vocab ? 128000 : 1, eos = llama3_vocab ? 128009 : 2;
  w.set("tokenizer.ggml.bos_token_id", GgufValue::u32(bos));
  w.set("tokenizer.ggml.eos_token_id", GgufValue::u32(eos));
  add_vocabulary(w, s.vocab, bos, eos);

  // Each mat and norm call takes the next seed, so adding or reordering calls changes the values
  // of every later tensor.
  std::uint64_t seed = o.seed * 1000003;
  auto mat = [&](std::string name, GgmlType t, std::uint64_t cols, std::uint64_t rows, float amp) {
    w.add_tensor(std::move(name), {cols, rows}, t, matrix_fill(t, cols, rows, ++seed, amp));
  };
  auto norm = [&](std::string name, std::uint64_t n) {
    std::vector<float> v(n);
    std::uint64_t st = ++seed;
    // 24 random bits scaled by 2^-24 lie in [0, 1), so each norm weight falls in [0.8, 1.2).
    for (auto& x : v) x = 0.8f + 0.4f * static_cast<float>(splitmix(st) >> 40) * 0x1.0p-24f;
    w.add_tensor(std::move(name), {n}, GgmlType::F32, vector_fill(std::move(v)));
  };
  const float a_embd = 1.0f;
  // A uniform value in [-a, a) has variance a^2 / 3, so these amplitudes give variance 1/n; for
  // width 256, a_in is about 0.108.
  const float a_in = std::sqrt(3.0f / static_cast<float>(s.n_embd));
  const float a_ff = std::sqrt(3.0f / static_cast<float>(s.n_ff));
  // token_embd is the next mat call and gets seed + 1, so output.weight filled from this seed
  // holds identical values; because that fill does not advance the counter, later tensors are the
  // same with or without explicit_output.
  const std::uint64_t embd_seed = seed + 1;
  mat("token_embd.weight", special, s.n_embd, s.vocab, a_embd);
  norm("output_norm.weight", s.n_embd);
  if (o.explicit_output)
    w.add_tensor("output.weight", {s.n_embd, s.vocab}, special,
                 matrix_fill(special, s.n_embd, s.vocab, embd_seed, a_embd));
  if (o.rope_freqs) w.add_tensor("rope_freqs.weight", {hd / 2}, GgmlType::F32, vector_fill(*o.rope_freqs));
  for (std::uint64_t l = 0; l < s.n_layer; ++l) {
    const std::string p = fmt::format("blk.{}.", l);
    norm(p + "attn_norm.weight", s.n_embd);
    norm(p + "ffn_norm.weight", s.n_embd);
    mat(p + "attn_q.weight", base, s.n_embd, s.n_head * hd, a_in);
    mat(p + "attn_k.weight", base, s.n_embd, s.n_head_kv * hd, a_in);
    mat(p + "attn_v.weight", special, s.n_embd, s.n_head_kv * hd, a_in);
    mat(p + "attn_output.weight", base, s.n_head * hd, s.n_embd, a_in);
    mat(p + "ffn_gate.weight", base, s.n_embd, s.n_ff, a_in);
    mat(p + "ffn_up.weight", base, s.n_embd, s.n_ff, a_in);
    mat(p + "ffn_down.weight", special, s.n_ff, s.n_embd, a_ff);
  }
  return w;
}

}  // namespace tolvex::llm
