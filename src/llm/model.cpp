#include "llm/model.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "llm/attention.hpp"
#include "llm/pool.hpp"
#include "llm/quant.hpp"

namespace tolvex::llm {
namespace {

// A weight matrix of `rows` rows of `cols` elements, rows stored one after
// another, or (packed) in panels of kPanelRows rows laid out by pack_panel.
struct Weight {
  GgmlType type = GgmlType::F32;
  const std::uint8_t* data = nullptr;
  std::size_t cols = 0, rows = 0, row_bytes = 0;
  VecDotFn dot = nullptr;
  MultiDotFn multi = nullptr;
  PanelFn panel = nullptr;  // set: every row goes through it, by whole panels
  bool packed = false;
  ActFormat act = ActFormat::F32;  // what its kernels read
};

struct Layer {
  std::vector<float> attn_norm, ffn_norm;
  Weight wq, wk, wv, wo, gate, up, down;
};

// Reserved, lazily committed anonymous memory for the key/value cache
// (f16 bits).
class CacheMemory {
 public:
  CacheMemory() = default;
  CacheMemory(const CacheMemory&) = delete;
  CacheMemory& operator=(const CacheMemory&) = delete;
  ~CacheMemory() {
    if (p_) munmap(p_, bytes_);
  }
  bool reserve(std::size_t halves) {
    bytes_ = std::max<std::size_t>(halves * sizeof(std::uint16_t), 4096);
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    p_ = static_cast<std::uint16_t*>(p);
    return true;
  }
  std::uint16_t* data() { return p_; }

 private:
  std::uint16_t* p_ = nullptr;
  std::size_t bytes_ = 0;
};

// Private anonymous copy of the tensor data on huge pages where the kernel
// allows: decoding streams every weight once per token, and 4 KiB file pages
// cost TLB misses and stall the hardware prefetcher at every page boundary.
class WeightArena {
 public:
  WeightArena() = default;
  WeightArena(const WeightArena&) = delete;
  WeightArena& operator=(const WeightArena&) = delete;
  ~WeightArena() {
    if (p_) munmap(p_, bytes_);
  }
  // Copies in slices and lets `drop` release each slice of the source once
  // copied, so the source and the copy are never both resident whole.
  template <class Drop>
  bool copy(const std::uint8_t* src, std::size_t n, Drop&& drop) {
    if (n == 0) return false;
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    bytes_ = (n + kHuge - 1) / kHuge * kHuge;
    void* p = mmap(nullptr, bytes_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // Align to 2 MiB so the region can be backed by huge pages.
    auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto aligned = (addr + kHuge - 1) / kHuge * kHuge;
    if (aligned > addr) munmap(p, aligned - addr);
    const std::size_t tail = (addr + bytes_ + kHuge) - (aligned + bytes_);
    if (tail) munmap(reinterpret_cast<void*>(aligned + bytes_), tail);
    p_ = reinterpret_cast<std::uint8_t*>(aligned);
    madvise(p_, bytes_, MADV_HUGEPAGE);
    constexpr std::size_t kSlice = std::size_t{4} << 20;
    for (std::size_t s0 = 0; s0 < n; s0 += kSlice) {
      const std::size_t len = std::min(kSlice, n - s0);
      parallel_for(len, std::size_t{1} << 20,
                   [&](std::size_t b, std::size_t e) { std::memcpy(p_ + s0 + b, src + s0 + b, e - b); });
      drop(src + s0, len);
    }
    return true;
  }
  // Writable until sealed (weights are re-laid out in place in between).
  std::uint8_t* data() { return p_; }
  void seal() { mprotect(p_, bytes_, PROT_READ); }

 private:
  std::uint8_t* p_ = nullptr;
  std::size_t bytes_ = 0;
};

constexpr std::size_t kMaxBatch = 256;

// Scratch rows start on cache lines: pool tasks write disjoint 16-float
// blocks of them, and a block that straddled two lines would share each with
// the task beside it.
template <class T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const LineAligned<U>&) const {
    return true;
  }
};
using Scratch = std::vector<float, LineAligned<float>>;
// The quantized activations of a batch start on a cache line as well: rows
// whose length is a multiple of 16 floats then do too, and the kernels'
// vector loads of them never straddle two lines.
using ActBuffer = std::vector<std::uint8_t, LineAligned<std::uint8_t>>;

// Chunks of blocks for one token going through n_blocks row blocks of
// rows_per_block rows each, as boundaries (first block of each chunk, then
// n_blocks). Chunks shrink as the work runs out: each is about 1/(2 x
// threads) of what is left, at most 256 rows. Long runs of rows early keep
// each thread's reads one long stream (every chunk restarts the prefetch);
// short ones at the end let threads finish together, where equal chunks would
// leave all but the slowest thread waiting for up to a whole chunk.
void one_token_chunks(std::size_t n_blocks, std::size_t rows_per_block, std::vector<std::size_t>& bounds) {
  const std::size_t threads = static_cast<std::size_t>(std::max(1, compute_threads()));
  const std::size_t most = std::max<std::size_t>(1, 256 / rows_per_block);
  bounds.clear();
  for (std::size_t b = 0; b < n_blocks;) {
    bounds.push_back(b);
    b += std::clamp<std::size_t>((n_blocks - b + 2 * threads - 1) / (2 * threads), 1, most);
  }
  bounds.push_back(n_blocks);
}

// Rows [r0, r1) of w against tokens [t0, t1) of a quantized batch (acts[t]:
// token t's activation row); y holds w.rows outputs per token.
void multiply_rows(const Weight& w, const void* const* acts, std::size_t n_tok, std::size_t t0, std::size_t t1,
                   std::size_t r0, std::size_t r1, float* y) {
  const std::size_t k = w.cols;
  if (w.panel) {
    for (std::size_t p0 = r0; p0 < r1; p0 += kPanelRows)
      w.panel(w.data + p0 * w.row_bytes, w.row_bytes, acts + t0, t1 - t0, k, y + t0 * w.rows + p0, w.rows);
    return;
  }
  if (w.multi && n_tok > 1) {
    for (std::size_t tb = t0; tb < t1; tb += kMaxMultiDot) {
      const std::size_t nt = std::min(kMaxMultiDot, t1 - tb);
      float out[kMaxMultiDot];
      for (std::size_t r = r0; r < r1; ++r) {
        w.multi(w.data + r * w.row_bytes, acts + tb, nt, k, out);
        for (std::size_t j = 0; j < nt; ++j) y[(tb + j) * w.rows + r] = out[j];
      }
    }
    return;
  }
  for (std::size_t t = t0; t < t1; ++t)
    for (std::size_t r = r0; r < r1; ++r) y[t * w.rows + r] = w.dot(w.data + r * w.row_bytes, acts[t], k);
}

// g[i] = silu(g[i]) * u[i].
void silu_gate(float* g, const float* u, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

// Rows are handed out in blocks; a block never straddles two weights, and
// its first row is a multiple of 16 (one cache line of f32 outputs).
constexpr std::size_t kRowBlock = 16;
static_assert(kRowBlock % kPanelRows == 0, "blocks hold whole panels");
// A batch goes in token tiles whose quantized activations take at most this
// much, so they stay in a core's L2 while row blocks stream past them (or,
// for weights with panel kernels, in L3).
// Tasks run tile by tile: the threads share one tile at a time, and each
// weight row is read once per tile.
constexpr std::size_t kTileActBytes = std::size_t{1} << 20;
constexpr std::size_t kPanelTileActBytes = std::size_t{6} << 20;

// One input batch, quantized once per activation format, multiplied by
// several weights in one pool job. With `gated` the weights are a gate and an
// up projection of the same shape: ys[0] receives silu(gate x) * (up x) (and
// ys[1] the up products). For one token each task applies the gate to the
// rows it computed, which saves a pool job; a batch gets a pass of its own,
// since a task's outputs lie one row length apart per token (a stride that
// maps them all to a few cache sets, so they are gone by the time the task
// could read them back).
void matmul_many(std::span<const Weight* const> ws, std::span<float* const> ys, const float* x, std::size_t n_tok,
                 ActBuffer& act_buf, bool gated = false) {
  const std::size_t k = ws[0]->cols;
  constexpr int kFormats = 5;
  const ActFormat formats[kFormats] = {ActFormat::F32, ActFormat::Q8A, ActFormat::Q8K, ActFormat::BF16,
                                       ActFormat::F32Lanes};
  constexpr int kLanesFormat = static_cast<int>(ActFormat::F32Lanes);
  std::size_t offset[kFormats] = {}, total = 0, widest = 1;
  bool used[kFormats] = {};
  for (const Weight* w : ws) used[static_cast<int>(w->act)] = true;
  for (int f = 0; f < kFormats; ++f)
    if (used[f]) {
      offset[f] = total;
      total += f == kLanesFormat ? lanes_floats(n_tok, k) * 4 : act_row_bytes(formats[f], k) * n_tok;
      widest = std::max(widest, act_row_bytes(formats[f], k));
    }
  if (act_buf.size() < total) act_buf.resize(total);
  for (int f = 0; f < kFormats; ++f) {
    if (!used[f]) continue;
    const std::size_t rb = act_row_bytes(formats[f], k);
    std::uint8_t* dst = act_buf.data() + offset[f];
    if (f == kLanesFormat) {
      auto* lanes = reinterpret_cast<float*>(dst);
      const std::size_t blocks = (n_tok + kLanes - 1) / kLanes;
      parallel_for(blocks, 1, [&](std::size_t b, std::size_t e) {
        lay_out_lanes(x, k, n_tok, b * kLanes, std::min(n_tok, e * kLanes), lanes);
      });
      continue;
    }
    auto quantize = [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) quantize_act_row(formats[f], x + t * k, dst + t * rb, k);
    };
    if (n_tok > 1)
      parallel_for(n_tok, 1, quantize);
    else
      quantize(0, 1);
  }
  // Every token's activations per format.
  std::vector<const void*> act_ptrs[kFormats];
  for (int f = 0; f < kFormats; ++f)
    if (used[f])
      for (std::size_t t = 0; t < n_tok; ++t)
        act_ptrs[f].push_back(f == kLanesFormat
                                  ? static_cast<const void*>(
                                        lane_of(reinterpret_cast<const float*>(act_buf.data() + offset[f]), n_tok, t, k))
                                  : act_buf.data() + offset[f] + t * act_row_bytes(formats[f], k));
  // Token tiles of whole multi-token groups, as even as that allows. The
  // panel kernels bring each chunk of a panel's rows into L1 once for every
  // token of their tile and read each token's activations once per chunk for
  // hundreds of products per element, a trickle that L3 serves as well as
  // L2, while every extra tile reads all of the weights from memory once
  // more: their tiles are as large as L3 keeps beside the weights streaming
  // through it (a 512-token batch of 8192-wide f32 rows, 16 MiB, went to
  // memory for every panel and ran a quarter slower than three tiles did).
  // Kernels without panels read activations per row, so their tiles must
  // stay in L2.
  bool any_panel = false;
  for (const Weight* w : ws) any_panel = any_panel || w->panel;
  std::size_t tile = n_tok;
  if (n_tok > 1) {
    const std::size_t budget = any_panel ? kPanelTileActBytes : kTileActBytes;
    const std::size_t want = std::max<std::size_t>(1, (n_tok * widest + budget - 1) / budget);
    // Tiles of lanes start at a block's first lane.
    const std::size_t step = used[kLanesFormat] ? kLanes : kMaxMultiDot;
    tile = ((n_tok + want - 1) / want + step - 1) / step * step;
  }
  std::size_t n_tiles = (n_tok + tile - 1) / tile;
  // Lanes take a tile of one or two tokens as plain rows: the last tile
  // takes such a remainder along instead.
  if (used[kLanesFormat] && n_tiles > 1 && n_tok - (n_tiles - 1) * tile < kMinLanes) --n_tiles;
  // Blocks of the weights that tasks are made of (only the gate's when gated:
  // a gate block brings the up block of the same rows).
  const bool fused = gated && n_tok == 1;
  const std::size_t n_lead = fused ? 1 : ws.size();
  std::vector<std::size_t> first_block(n_lead + 1, 0);
  for (std::size_t i = 0; i < n_lead; ++i)
    first_block[i + 1] = first_block[i] + (ws[i]->rows + kRowBlock - 1) / kRowBlock;
  const std::size_t n_blocks = first_block[n_lead];
  // One token: chunks of several blocks (thousands of small jobs a second);
  // a batch: one block per task, many tasks per thread to even out the end.
  std::vector<std::size_t> bounds;
  if (n_tok == 1) one_token_chunks(n_blocks, fused ? 2 * kRowBlock : kRowBlock, bounds);
  auto acts = [&](const Weight& w) { return act_ptrs[static_cast<int>(w.act)].data(); };
  const std::size_t n_tasks = n_tok == 1 ? bounds.size() - 1 : n_tiles * n_blocks;
  parallel_for(n_tasks, 1, [&](std::size_t cb, std::size_t ce) {
    const std::size_t b = n_tok == 1 ? bounds[cb] : cb, e = n_tok == 1 ? bounds[ce] : ce;
    for (std::size_t task = b; task < e; ++task) {
      const std::size_t t0 = task / n_blocks * tile, t1 = task / n_blocks + 1 == n_tiles ? n_tok : t0 + tile;
      const std::size_t bi = task % n_blocks;
      std::size_t wi = 0;
      while (bi >= first_block[wi + 1]) ++wi;
      const Weight& w = *ws[wi];
      const std::size_t r0 = (bi - first_block[wi]) * kRowBlock, r1 = std::min(w.rows, r0 + kRowBlock);
      multiply_rows(w, acts(w), n_tok, t0, t1, r0, r1, ys[wi]);
      if (!fused) continue;
      multiply_rows(*ws[1], acts(*ws[1]), n_tok, t0, t1, r0, r1, ys[1]);
      silu_gate(ys[0] + r0, ys[1] + r0, r1 - r0);
    }
  });
  if (gated && !fused)
    parallel_for(n_tok * ws[0]->rows, 2048,
                 [&](std::size_t b, std::size_t e) { silu_gate(ys[0] + b, ys[1] + b, e - b); });
}

// f(t) for every token of a batch, spread over the pool in runs of tokens
// (a single token runs on the caller).
template <class F>
void for_tokens(std::size_t n_tok, F&& f) {
  parallel_for(n_tok, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) f(t);
  });
}

void rms_norm(const float* x, const float* w, float* y, std::size_t n, float eps) {
  // Eight running sums: one chain of n dependent additions would take most
  // of the time of a one-token step's norm.
  double part[8] = {};
  std::size_t i0 = 0;
  for (; i0 + 8 <= n; i0 += 8)
    for (std::size_t k = 0; k < 8; ++k) part[k] += static_cast<double>(x[i0 + k]) * x[i0 + k];
  double ss = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
  for (std::size_t i = i0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  const float s = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * s * w[i];
}

}  // namespace

struct Model::Impl {
  GgufFile file;
  WeightArena arena;
  ModelInfo info;
  std::size_t n_ctx = 0;
  std::size_t n_past = 0;
  Weight tok_embd, output;
  std::vector<float> output_norm;
  std::vector<float> inv_freq;  // per rotated pair
  std::vector<Layer> layers;
  CacheMemory cache;
  std::size_t kv_dim = 0;
  // scratch
  Scratch x, xb, q, k, v, att, g, u;
  ActBuffer act;

  AttentionFn attend = nullptr;

  // Each key/value head of a layer keeps its positions one after another,
  // so attention reads one contiguous run per head.
  std::uint16_t* k_cache(std::size_t layer) { return cache.data() + layer * 2 * n_ctx * kv_dim; }
  std::uint16_t* v_cache(std::size_t layer) { return cache.data() + (layer * 2 + 1) * n_ctx * kv_dim; }

  // Every weight matrix, each once (a tied output is the embedding).
  std::vector<Weight*> all_weights() {
    std::vector<Weight*> ws{&tok_embd};
    if (!info.tied_output) ws.push_back(&output);
    for (Layer& ly : layers)
      for (Weight* w : {&ly.wq, &ly.wk, &ly.wv, &ly.wo, &ly.gate, &ly.up, &ly.down}) ws.push_back(w);
    return ws;
  }
  // Runs tokens at pos.. through every layer into the cache; leaves their
  // final hidden states in x.
  void run_layers(std::span<const std::uint32_t> tokens, std::size_t pos);
  // Fills the rotation table for tokens at pos.. (every layer shares it).
  void rope_table(std::size_t n_tok, std::size_t pos);
  // Rotates query head h (or key head h - n_head) of token t in place.
  void rope_head(std::size_t t, std::size_t h);
  // Puts the key and value of head kvh of token t (at position pos + t) into
  // the layer's cache.
  void store_kv(std::size_t layer, std::size_t t, std::size_t pos, std::size_t kvh);
  // Rotates the batch's queries and keys, caches its keys and values and
  // writes the attention output of every query head to att.
  void attention(std::size_t layer, std::size_t n_tok, std::size_t pos);
  std::vector<float> rope_cos, rope_sin;  // [token][rotated pair]
};

void Model::Impl::rope_table(std::size_t n_tok, std::size_t pos) {
  const std::size_t half = info.rope_dim / 2;
  rope_cos.resize(n_tok * half);
  rope_sin.resize(n_tok * half);
  for_tokens(n_tok, [&](std::size_t t) {
    const double p = static_cast<double>(pos + t);
    for (std::size_t i = 0; i < half; ++i) {
      const double theta = p * inv_freq[i];
      rope_cos[t * half + i] = static_cast<float>(std::cos(theta));
      rope_sin[t * half + i] = static_cast<float>(std::sin(theta));
    }
  });
}

void Model::Impl::rope_head(std::size_t t, std::size_t h) {
  const std::size_t hd = info.head_dim, half = info.rope_dim / 2, H = info.n_head, KV = info.n_head_kv;
  const float* cs = rope_cos.data() + t * half;
  const float* sn = rope_sin.data() + t * half;
  float* v = h < H ? q.data() + (t * H + h) * hd : k.data() + (t * KV + h - H) * hd;
  for (std::size_t i = 0; i < half; ++i) {
    const float a = v[2 * i], b = v[2 * i + 1];
    v[2 * i] = a * cs[i] - b * sn[i];
    v[2 * i + 1] = a * sn[i] + b * cs[i];
  }
}

void Model::Impl::store_kv(std::size_t layer, std::size_t t, std::size_t pos, std::size_t kvh) {
  const std::size_t hd = info.head_dim;
  f32_to_f16_row(k.data() + t * kv_dim + kvh * hd, k_cache(layer) + (kvh * n_ctx + pos + t) * hd, hd);
  f32_to_f16_row(v.data() + t * kv_dim + kvh * hd, v_cache(layer) + (kvh * n_ctx + pos + t) * hd, hd);
}

void Model::Impl::attention(std::size_t layer, std::size_t n_tok, std::size_t pos) {
  const AttentionArgs args{q.data(),
                           att.data(),
                           k_cache(layer),
                           v_cache(layer),
                           n_tok,
                           pos,
                           info.n_head,
                           info.n_head_kv,
                           info.head_dim,
                           1.0f / std::sqrt(static_cast<float>(info.head_dim)),
                           info.head_dim,
                           n_ctx * info.head_dim};
  const std::size_t H = info.n_head, KV = info.n_head_kv, group = H / KV;
  if (n_tok == 1) {
    // One token: each task rotates and caches its own key/value head (and
    // rotates the queries that read it) before attending, so no thread
    // waits through that part alone. The arithmetic per head is the
    // batch's.
    parallel_for(KV, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t kvh = b; kvh < e; ++kvh) {
        for (std::size_t h = kvh * group; h < (kvh + 1) * group; ++h) rope_head(0, h);
        rope_head(0, H + kvh);
        store_kv(layer, 0, pos, kvh);
        attend(args, 0, 1, kvh);
      }
    });
    return;
  }
  // A batch: every token's keys and values are in the cache before any
  // token tile attends over them.
  for_tokens(n_tok, [&](std::size_t t) {
    for (std::size_t h = 0; h < H + KV; ++h) rope_head(t, h);
    for (std::size_t kvh = 0; kvh < KV; ++kvh) store_kv(layer, t, pos, kvh);
  });
  const std::size_t tiles = (n_tok + kAttentionTokenTile - 1) / kAttentionTokenTile;
  // Later token tiles see more keys: hand out the longest first.
  parallel_for(tiles * info.n_head_kv, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t task = b; task < e; ++task) {
      const std::size_t tile = tiles - 1 - task / info.n_head_kv, kvh = task % info.n_head_kv;
      const std::size_t t0 = tile * kAttentionTokenTile;
      attend(args, t0, std::min(n_tok, t0 + kAttentionTokenTile), kvh);
    }
  });
}

namespace {

std::string dims_text(const std::vector<std::uint64_t>& d) { return fmt::format("[{}]", fmt::join(d, ", ")); }

class Loader {
 public:
  explicit Loader(const GgufFile& f) : f_(f) {}

  std::expected<std::uint64_t, LlmError> u(const std::string& key, std::optional<std::uint64_t> fallback) const {
    const GgufValue* v = f_.find(key);
    if (!v) {
      if (fallback) return *fallback;
      return llm_error(LlmError::Kind::BadModel, fmt::format("missing metadata '{}'", key));
    }
    auto i = v->as_int();
    if (!i || *i < 0)
      return llm_error(LlmError::Kind::BadModel, fmt::format("metadata '{}' is not a non-negative integer", key));
    return static_cast<std::uint64_t>(*i);
  }
  std::expected<float, LlmError> real(const std::string& key, float fallback) const {
    const GgufValue* v = f_.find(key);
    if (!v) return fallback;
    auto n = v->as_number();
    if (!n || !std::isfinite(*n))
      return llm_error(LlmError::Kind::BadModel, fmt::format("metadata '{}' is not a number", key));
    return static_cast<float>(*n);
  }
  std::optional<std::uint32_t> token_id(const std::string& key) const {
    const GgufValue* v = f_.find(key);
    if (!v) return std::nullopt;
    auto i = v->as_int();
    if (!i || *i < 0 || *i > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*i);
  }

  std::expected<const GgufTensorInfo*, LlmError> tensor(const std::string& name,
                                                        std::vector<std::uint64_t> dims) const {
    const GgufTensorInfo* t = f_.find_tensor(name);
    if (!t) return llm_error(LlmError::Kind::BadModel, fmt::format("missing tensor '{}'", name));
    if (t->dims != dims)
      return llm_error(LlmError::Kind::BadModel,
                       fmt::format("tensor '{}' has shape {}, expected {}", name, dims_text(t->dims), dims_text(dims)));
    auto ti = type_info(t->type);
    if (!ti || !ti->computable)
      return llm_error(LlmError::Kind::Unsupported,
                       fmt::format("tensor '{}' has unsupported tensor type {}", name,
                                   ti ? std::string(ti->name) : std::to_string(static_cast<int>(t->type))));
    return t;
  }
  std::expected<Weight, LlmError> weight(const std::string& name, std::uint64_t cols, std::uint64_t rows) const {
    auto t = tensor(name, {cols, rows});
    if (!t) return std::unexpected(t.error());
    Weight w;
    w.type = (*t)->type;
    w.data = (*t)->data;
    w.cols = cols;
    w.rows = rows;
    w.row_bytes = row_bytes(w.type, cols);
    w.dot = vec_dot_fn(w.type);
    w.multi = multi_dot_fn(w.type);
    if (rows % kPanelRows == 0) {
      const PanelKernel pk = panel_kernel(w.type);
      w.panel = pk.fn;
      w.packed = pk.packed;
    }
    w.act = w.panel ? panel_kernel(w.type).act : act_format(w.type);
    if (w.cols % type_traits(w.type)->block_size != 0)
      return llm_error(LlmError::Kind::BadModel, fmt::format("tensor '{}' rows are not whole blocks", name));
    return w;
  }
  std::expected<std::vector<float>, LlmError> vec(const std::string& name, std::uint64_t n) const {
    auto t = tensor(name, {n});
    if (!t) return std::unexpected(t.error());
    std::vector<float> out(n);
    dequantize_row((*t)->type, (*t)->data, out.data(), n);
    return out;
  }

 private:
  const GgufFile& f_;
};

#define TRY_ASSIGN(lhs, expr)                               \
  do {                                                      \
    auto _r = (expr);                                       \
    if (!_r) return std::unexpected(std::move(_r.error())); \
    lhs = std::move(*_r);                                   \
  } while (0)

}  // namespace

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

const ModelInfo& Model::info() const { return impl_->info; }
std::size_t Model::context_length() const { return impl_->n_ctx; }
std::size_t Model::cache_length() const { return impl_->n_past; }
void Model::clear_cache() { impl_->n_past = 0; }

std::expected<Model, LlmError> Model::load(GgufFile file, LoadOptions options) {
  auto m = std::make_unique<Impl>();
  m->file = std::move(file);
  const GgufFile& f = m->file;
  Loader L(f);
  ModelInfo& in = m->info;
  const GgufValue* arch = f.find("general.architecture");
  if (!arch || arch->type != GgufValueType::STRING)
    return llm_error(LlmError::Kind::BadModel, "missing metadata 'general.architecture'");
  in.architecture = arch->text;
  if (in.architecture != "llama")
    return llm_error(LlmError::Kind::Unsupported,
                     fmt::format("unsupported architecture '{}' (expected llama)", in.architecture));
  if (const GgufValue* n = f.find("general.name"); n && n->type == GgufValueType::STRING) in.name = n->text;
  const std::string a = in.architecture + ".";
  std::uint64_t v;
  TRY_ASSIGN(v, L.u(a + "context_length", std::nullopt));
  in.context_length = v;
  TRY_ASSIGN(v, L.u(a + "embedding_length", std::nullopt));
  in.n_embd = v;
  TRY_ASSIGN(v, L.u(a + "block_count", std::nullopt));
  in.n_layer = v;
  TRY_ASSIGN(v, L.u(a + "feed_forward_length", std::nullopt));
  in.n_ff = v;
  TRY_ASSIGN(v, L.u(a + "attention.head_count", std::nullopt));
  in.n_head = v;
  TRY_ASSIGN(v, L.u(a + "attention.head_count_kv", in.n_head));
  in.n_head_kv = v;
  TRY_ASSIGN(in.rms_eps, L.real(a + "attention.layer_norm_rms_epsilon", 1e-5f));
  TRY_ASSIGN(in.rope_base, L.real(a + "rope.freq_base", 10000.0f));
  if (in.n_embd == 0 || in.n_embd > 65536 || in.n_layer == 0 || in.n_layer > 4096 || in.n_ff == 0 ||
      in.n_ff > (1u << 20) || in.n_head == 0 || in.n_head > 4096 || in.context_length == 0)
    return llm_error(LlmError::Kind::BadModel, "model hyper-parameters out of range");
  if (in.n_head_kv == 0 || in.n_head % in.n_head_kv != 0 || in.n_embd % in.n_head != 0)
    return llm_error(LlmError::Kind::BadModel,
                     fmt::format("inconsistent head counts: {} heads, {} key/value heads, width {}", in.n_head,
                                 in.n_head_kv, in.n_embd));
  in.head_dim = in.n_embd / in.n_head;
  TRY_ASSIGN(v, L.u(a + "rope.dimension_count", in.head_dim));
  in.rope_dim = v;
  if (in.rope_dim > in.head_dim || in.rope_dim % 2 != 0 || in.head_dim % 2 != 0)
    return llm_error(LlmError::Kind::Unsupported,
                     fmt::format("unsupported rope dimension {} for head size {}", in.rope_dim, in.head_dim));
  if (in.rms_eps <= 0 || in.rope_base <= 0)
    return llm_error(LlmError::Kind::BadModel, "invalid norm epsilon or rope base");

  const GgufTensorInfo* embd = f.find_tensor("token_embd.weight");
  if (!embd) return llm_error(LlmError::Kind::BadModel, "missing tensor 'token_embd.weight'");
  if (embd->dims.size() != 2 || embd->dims[0] != in.n_embd)
    return llm_error(LlmError::Kind::BadModel,
                     fmt::format("tensor 'token_embd.weight' has shape {}, expected [{}, vocabulary]",
                                 dims_text(embd->dims), in.n_embd));
  in.vocab_size = embd->dims[1];
  if (const GgufValue* vs = f.find(a + "vocab_size")) {
    auto n = vs->as_int();
    if (!n || static_cast<std::uint64_t>(*n) != in.vocab_size)
      return llm_error(LlmError::Kind::BadModel,
                       fmt::format("metadata '{}vocab_size' disagrees with token_embd.weight", a));
  }
  const std::size_t E = in.n_embd, hd = in.head_dim, H = in.n_head, KV = in.n_head_kv;
  TRY_ASSIGN(m->tok_embd, L.weight("token_embd.weight", E, in.vocab_size));
  TRY_ASSIGN(m->output_norm, L.vec("output_norm.weight", E));
  if (f.find_tensor("output.weight")) {
    TRY_ASSIGN(m->output, L.weight("output.weight", E, in.vocab_size));
  } else {
    m->output = m->tok_embd;
    in.tied_output = true;
  }
  m->inv_freq.resize(in.rope_dim / 2);
  std::vector<float> factors(in.rope_dim / 2, 1.0f);
  if (f.find_tensor("rope_freqs.weight")) {
    TRY_ASSIGN(factors, L.vec("rope_freqs.weight", in.rope_dim / 2));
    in.has_rope_freqs = true;
    for (float x : factors)
      if (!(x > 0) || !std::isfinite(x))
        return llm_error(LlmError::Kind::BadModel, "tensor 'rope_freqs.weight' holds a non-positive factor");
  }
  for (std::size_t i = 0; i < m->inv_freq.size(); ++i)
    m->inv_freq[i] =
        static_cast<float>(1.0 / (std::pow(static_cast<double>(in.rope_base),
                                           2.0 * static_cast<double>(i) / static_cast<double>(in.rope_dim)) *
                                  factors[i]));
  m->layers.resize(in.n_layer);
  for (std::size_t l = 0; l < in.n_layer; ++l) {
    Layer& ly = m->layers[l];
    const std::string p = fmt::format("blk.{}.", l);
    TRY_ASSIGN(ly.attn_norm, L.vec(p + "attn_norm.weight", E));
    TRY_ASSIGN(ly.ffn_norm, L.vec(p + "ffn_norm.weight", E));
    TRY_ASSIGN(ly.wq, L.weight(p + "attn_q.weight", E, H * hd));
    TRY_ASSIGN(ly.wk, L.weight(p + "attn_k.weight", E, KV * hd));
    TRY_ASSIGN(ly.wv, L.weight(p + "attn_v.weight", E, KV * hd));
    TRY_ASSIGN(ly.wo, L.weight(p + "attn_output.weight", H * hd, E));
    TRY_ASSIGN(ly.gate, L.weight(p + "ffn_gate.weight", E, in.n_ff));
    TRY_ASSIGN(ly.up, L.weight(p + "ffn_up.weight", E, in.n_ff));
    TRY_ASSIGN(ly.down, L.weight(p + "ffn_down.weight", in.n_ff, E));
  }
  in.bos_token_id = L.token_id("tokenizer.ggml.bos_token_id");
  in.eos_token_id = L.token_id("tokenizer.ggml.eos_token_id");
  in.eot_token_id = L.token_id("tokenizer.ggml.eot_token_id");
  in.pad_token_id = L.token_id("tokenizer.ggml.padding_token_id");

  bool copied = false;
  if (options.copy_weights && !f.tensors().empty()) {
    // Re-point every weight into the arena; the file's pages are then only
    // page cache, no longer part of this process.
    const std::uint8_t* base = f.tensors().front().data - f.tensors().front().offset;
    std::size_t end = 0;
    for (const auto& t : f.tensors()) end = std::max<std::size_t>(end, t.offset + t.n_bytes);
    if (m->arena.copy(base, end, [&](const std::uint8_t* p, std::size_t n) { f.drop_resident_range(p, n); })) {
      auto move = [&](Weight& w) { w.data = m->arena.data() + (w.data - base); };
      move(m->tok_embd);
      if (in.tied_output)
        m->output = m->tok_embd;
      else
        move(m->output);
      for (Layer& ly : m->layers)
        for (Weight* w : {&ly.wq, &ly.wk, &ly.wv, &ly.wo, &ly.gate, &ly.up, &ly.down}) move(*w);
      m->file.drop_resident_data();
      for (Weight* w : m->all_weights())
        if (w->packed) {
          auto* d = const_cast<std::uint8_t*>(w->data);
          parallel_for(w->rows / kPanelRows, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t p = b; p < e; ++p) pack_panel(w->type, d + p * kPanelRows * w->row_bytes, w->cols);
          });
        }
      m->arena.seal();
      copied = true;
    }
  }
  // Without a private copy the weights keep the file's layout.
  if (!copied)
    for (Weight* w : m->all_weights())
      if (w->packed) {
        w->panel = nullptr;
        w->packed = false;
        w->act = act_format(w->type);
      }
  if (in.tied_output) m->output = m->tok_embd;
  m->n_ctx = options.context_length ? std::min(options.context_length, in.context_length) : in.context_length;
  m->kv_dim = KV * hd;
  m->attend = attention_fn(detected_isa(), hd);
  if (m->n_ctx > (std::size_t{1} << 24) || !m->cache.reserve(in.n_layer * 2 * m->n_ctx * m->kv_dim))
    return llm_error(LlmError::Kind::OutOfRange,
                     fmt::format("cannot reserve a key/value cache of {} positions", m->n_ctx));
  return Model(std::move(m));
}

std::expected<std::vector<float>, LlmError> Model::forward(std::span<const std::uint32_t> tokens, std::size_t pos) {
  Impl& m = *impl_;
  const ModelInfo& in = m.info;
  const std::size_t T = tokens.size();
  if (T == 0) return llm_error(LlmError::Kind::Empty, "no tokens to evaluate");
  if (pos > m.n_past)
    return llm_error(LlmError::Kind::OutOfRange,
                     fmt::format("position {} is past the {} cached positions", pos, m.n_past));
  if (T > m.n_ctx - pos) return std::unexpected(LlmError::prompt_too_long(pos + T, m.n_ctx));
  for (std::uint32_t id : tokens)
    if (id >= in.vocab_size)
      return llm_error(LlmError::Kind::OutOfRange,
                       fmt::format("token id {} is outside the vocabulary of {}", id, in.vocab_size));
  // Long prompts go through in slices, which bounds the scratch memory; each
  // token's arithmetic does not depend on the slicing.
  for (std::size_t done = 0; T - done > kMaxBatch; done += kMaxBatch)
    m.run_layers(tokens.subspan(done, kMaxBatch), pos + done);
  const std::size_t tail = T - (T - 1) / kMaxBatch * kMaxBatch;
  m.run_layers(tokens.subspan(T - tail), pos + T - tail);
  m.n_past = pos + T;

  const std::size_t E = in.n_embd;
  std::vector<float> last(E);
  rms_norm(m.x.data() + (tail - 1) * E, m.output_norm.data(), last.data(), E, in.rms_eps);
  std::vector<float> logits(in.vocab_size);
  const Weight* ws[] = {&m.output};
  float* ys[] = {logits.data()};
  matmul_many(ws, ys, last.data(), 1, m.act);
  return logits;
}

void Model::Impl::run_layers(std::span<const std::uint32_t> tokens, std::size_t pos) {
  Impl& m = *this;
  const ModelInfo& in = info;
  const std::size_t T = tokens.size();
  const std::size_t E = in.n_embd, hd = in.head_dim, H = in.n_head, KV = in.n_head_kv, F = in.n_ff;
  m.x.resize(T * E);
  m.xb.resize(T * E);
  m.q.resize(T * H * hd);
  m.k.resize(T * KV * hd);
  m.v.resize(T * KV * hd);
  m.att.resize(T * H * hd);
  m.g.resize(T * F);
  m.u.resize(T * F);
  for_tokens(T, [&](std::size_t t) {
    const Weight& w = m.tok_embd;
    if (w.packed) {
      thread_local std::vector<std::uint8_t> row;
      row.resize(w.row_bytes);
      const std::size_t id = tokens[t], p0 = id / kPanelRows * kPanelRows;
      unpack_panel_row(w.type, w.data + p0 * w.row_bytes, id - p0, E, row.data());
      dequantize_row(w.type, row.data(), m.x.data() + t * E, E);
    } else {
      dequantize_row(w.type, w.data + tokens[t] * w.row_bytes, m.x.data() + t * E, E);
    }
  });

  m.rope_table(T, pos);

  for (std::size_t l = 0; l < in.n_layer; ++l) {
    Layer& ly = m.layers[l];
    for_tokens(T, [&](std::size_t t) {
      rms_norm(m.x.data() + t * E, ly.attn_norm.data(), m.xb.data() + t * E, E, in.rms_eps);
    });
    {
      const Weight* ws[] = {&ly.wq, &ly.wk, &ly.wv};
      float* ys[] = {m.q.data(), m.k.data(), m.v.data()};
      matmul_many(ws, ys, m.xb.data(), T, m.act);
    }
    m.attention(l, T, pos);
    {
      const Weight* ws[] = {&ly.wo};
      float* ys[] = {m.xb.data()};
      matmul_many(ws, ys, m.att.data(), T, m.act);
    }
    for_tokens(T, [&](std::size_t t) {
      for (std::size_t i = t * E; i < (t + 1) * E; ++i) m.x[i] += m.xb[i];
      rms_norm(m.x.data() + t * E, ly.ffn_norm.data(), m.xb.data() + t * E, E, in.rms_eps);
    });
    {
      const Weight* ws[] = {&ly.gate, &ly.up};
      float* ys[] = {m.g.data(), m.u.data()};
      matmul_many(ws, ys, m.xb.data(), T, m.act, true);
    }
    {
      const Weight* ws[] = {&ly.down};
      float* ys[] = {m.xb.data()};
      matmul_many(ws, ys, m.g.data(), T, m.act);
    }
    for_tokens(T, [&](std::size_t t) {
      for (std::size_t i = t * E; i < (t + 1) * E; ++i) m.x[i] += m.xb[i];
    });
  }
}

}  // namespace tolvex::llm
