// Encoding and decoding: added-token matching, pattern splitting, BPE merges by rank.
#include "llm/tokenizer.hpp"

#include <oniguruma.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <queue>
#include <utility>

#include "common/unicode.hpp"
#include "llm/tokenizer_impl.hpp"

namespace tolvex::llm {
namespace detail {

// ---- byte-level table ----

const std::array<char32_t, 256>& byte_to_char() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t shifted = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t[b] = printable ? static_cast<char32_t>(b) : shifted++;
    }
    return t;
  }();
  return table;
}

bool byte_level_to_bytes(std::string_view token, std::string& out) {
  static const std::array<std::int16_t, 324> reverse = [] {
    std::array<std::int16_t, 324> r;
    r.fill(-1);
    const auto& fwd = byte_to_char();
    for (int b = 0; b < 256; ++b) r[fwd[b]] = static_cast<std::int16_t>(b);
    return r;
  }();
  out.clear();
  std::size_t pos = 0;
  while (pos < token.size()) {
    char32_t c = common::next_code_point(token, pos);
    if (c >= reverse.size() || reverse[c] < 0) return false;
    out += static_cast<char>(reverse[c]);
  }
  return true;
}

// ---- Oniguruma patterns ----

namespace {

// Oniguruma parses and compiles a pattern by recursion, deeper for each level
// of nesting, on the stack of the thread that loads the tokenizer (a compute
// thread: 4 MiB, common::stack::kCompute). Its parse-depth setting bounds
// that recursion for every kind of nesting: a group of any kind counts two,
// a class inside a class and a quantifier on a quantified atom one, and the
// pattern itself two; so 512 lets groups nest 255 deep and classes 510.
// Measured with tools/tolvex-stack (Oniguruma 6.9.8), stack per level: the
// absent group (?~...) 2.8 KiB (2.9 KiB with its forms and quantifiers mixed),
// every other group 0.75 to 1.1 KiB, a class in a class 0.33 KiB, a chained
// quantifier at most 0.55 KiB; so the deepest pattern accepted compiles in
// 734 KiB, under a fifth of the stack, and real split patterns nest two or
// three deep. Oniguruma's default (4,096) let an absent group nest 2,047
// deep: 5.5 MiB.
constexpr unsigned kParseDepthLimit = 512;

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    onig_set_parse_depth_limit(kParseDepthLimit);
  });
}

// Whether `pattern` calls a subexpression (\g<name>, \g'name'), which the
// parse-depth setting does not bound: the compile walks a called group's
// nesting again for each call that reaches it, so calls multiply the nesting
// (eight chained calls through absent groups nested 186 deep take 4 MiB).
bool calls_subexpression(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'g') return true;
    ++i;  // the escaped character
  }
  return false;
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

// One match region per thread: searches on a shared pattern need their own.
// Made on the thread's first split; one that could not be made is tried again
// on the next.
OnigRegion* thread_region() {
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region;
  if (!region) region.reset(onig_region_new());
  if (!region) throw std::bad_alloc();
  return region.get();
}

}  // namespace

std::expected<SplitPattern, TokenizerError> SplitPattern::compile(std::string_view pattern) {
  init_oniguruma();
  if (calls_subexpression(pattern))
    return std::unexpected(
        TokenizerError{"invalid split pattern " + std::string(pattern) + ": subexpression calls are not supported"});
  OnigRegex re = nullptr;
  OnigErrorInfo info{};
  auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    return std::unexpected(
        TokenizerError{"invalid split pattern " + std::string(pattern) + ": " + reinterpret_cast<const char*>(msg)});
  }
  return SplitPattern(re);
}

SplitPattern::~SplitPattern() {
  if (re_ != nullptr) onig_free(re_);
}

void SplitPattern::split(std::string_view text, std::vector<std::string_view>& out) const {
  auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  auto* end = start + text.size();
  OnigRegion* region = thread_region();
  std::size_t pos = 0, last = 0;
  while (pos < text.size()) {
    // Split patterns usually match right where the last match ended; an anchored attempt is much cheaper
    // than a search and finds the same leftmost match when there is one at that position.
    std::size_t ms = pos, me = pos;
    int len = onig_match(re_, start, end, start + pos, region, ONIG_OPTION_NONE);
    if (len >= 0) {
      me = pos + static_cast<std::size_t>(len);
    } else {
      int r = onig_search(re_, start, end, start + pos, end, region, ONIG_OPTION_NONE);
      // No further match, or the engine gave up (match limits): the rest stays one piece.
      if (r < 0) break;
      ms = static_cast<std::size_t>(region->beg[0]);
      me = static_cast<std::size_t>(region->end[0]);
    }
    if (me == ms) {  // empty matches split nothing
      common::next_code_point(text, pos);
      continue;
    }
    if (ms > last) out.push_back(text.substr(last, ms - last));
    out.push_back(text.substr(ms, me - ms));
    last = pos = me;
  }
  if (last < text.size()) out.push_back(text.substr(last));
}

// ---- merge table ----

void MergeTable::build(const std::vector<std::pair<std::uint64_t, Merge>>& entries) {
  std::size_t cap = 16;
  while (cap < entries.size() * 2) cap <<= 1;
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  for (const auto& [key, merge] : entries) {
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) break;  // a repeated merge keeps its first (best) rank
      if (s.key == kEmpty) {
        s.key = key;
        s.merge = merge;
        break;
      }
    }
  }
}

// ---- pre-token cache ----

PieceCache::PieceCache() : shards_(new Shard[kShards]) {}

bool PieceCache::find(std::string_view piece, std::size_t hash, std::vector<std::uint32_t>& out) const {
  Shard& shard = shards_[hash % kShards];
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.find(piece);
  if (it == shard.map.end()) return false;
  out.insert(out.end(), it->second.begin(), it->second.end());
  return true;
}

void PieceCache::insert(std::string_view piece, std::size_t hash, const std::uint32_t* ids, std::size_t n) {
  Shard& shard = shards_[hash % kShards];
  std::lock_guard lock(shard.mutex);
  if (shard.map.size() >= kShardCapacity) shard.map.clear();
  shard.map.try_emplace(std::string(piece), ids, ids + n);
}

}  // namespace detail

// ---- BPE ----

namespace {

constexpr std::uint32_t kNoRank = 0xFFFFFFFF;
constexpr std::uint32_t kDead = 0xFFFFFFFF;
// Pieces up to this length merge with a plain scan over cached pair ranks; longer ones use a heap.
constexpr std::size_t kScanLimit = 48;
// Longer pieces (long runs of one character, mostly) are not worth a cache slot.
constexpr std::size_t kCacheLimit = 128;

}  // namespace

void Tokenizer::Impl::bpe(std::string_view piece, std::vector<std::uint32_t>& out) const {
  const std::size_t n = piece.size();
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t id = byte_id[static_cast<unsigned char>(piece[i])];
    ids[i] = static_cast<std::uint32_t>(id >= 0 ? id : unk_id);
  }

  auto rank_of = [&](std::uint32_t a, std::uint32_t b) -> const detail::MergeTable::Merge* {
    return merges.find(a, b);
  };

  if (n <= kScanLimit) {
    // ranks[i]: merge of ids[i] and ids[i + 1]. Lowest rank first, leftmost on ties.
    std::uint32_t ranks[kScanLimit];
    std::uint32_t merged[kScanLimit];
    std::size_t len = n;
    auto fill = [&](std::size_t i) {
      const auto* m = rank_of(ids[i], ids[i + 1]);
      ranks[i] = m ? m->rank : kNoRank;
      merged[i] = m ? m->merged : 0;
    };
    for (std::size_t i = 0; i + 1 < len; ++i) fill(i);
    while (len > 1) {
      std::size_t best = 0;
      for (std::size_t i = 1; i + 1 < len; ++i)
        if (ranks[i] < ranks[best]) best = i;
      if (ranks[best] == kNoRank) break;
      ids[best] = merged[best];
      for (std::size_t i = best + 1; i + 1 < len; ++i) ids[i] = ids[i + 1];
      for (std::size_t i = best + 1; i + 2 < len; ++i) {
        ranks[i] = ranks[i + 1];
        merged[i] = merged[i + 1];
      }
      --len;
      if (best > 0) fill(best - 1);
      if (best + 1 < len) fill(best);
    }
    out.insert(out.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(len));
    return;
  }

  struct Sym {
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
  };
  struct Cand {
    std::uint32_t rank;
    std::int32_t pos;
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t merged;
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::vector<Sym> syms(n);
  for (std::size_t i = 0; i < n; ++i)
    syms[i] = {ids[i], static_cast<std::int32_t>(i) - 1, i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1};
  std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
  auto push = [&](std::int32_t pos) {
    std::int32_t nx = syms[pos].next;
    if (nx < 0) return;
    if (const auto* m = rank_of(syms[pos].id, syms[nx].id))
      heap.push({m->rank, pos, syms[pos].id, syms[nx].id, m->merged});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) push(static_cast<std::int32_t>(i));
  while (!heap.empty()) {
    Cand c = heap.top();
    heap.pop();
    Sym& left = syms[c.pos];
    if (left.id != c.left || left.next < 0 || syms[left.next].id != c.right) continue;  // stale
    Sym& right = syms[left.next];
    left.id = c.merged;
    left.next = right.next;
    if (right.next >= 0) syms[right.next].prev = c.pos;
    right.id = kDead;
    if (left.prev >= 0) push(left.prev);
    push(c.pos);
  }
  for (std::int32_t i = 0; i >= 0; i = syms[i].next) out.push_back(syms[i].id);
}

void Tokenizer::Impl::encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const {
  if (piece.size() == 1) {
    std::int64_t id = byte_id[static_cast<unsigned char>(piece[0])];
    out.push_back(static_cast<std::uint32_t>(id >= 0 ? id : unk_id));
    return;
  }
  if (ignore_merges) {
    if (auto it = bytes_vocab.find(piece); it != bytes_vocab.end()) {
      out.push_back(it->second);
      return;
    }
  }
  if (piece.size() > kCacheLimit) {
    bpe(piece, out);
    return;
  }
  std::size_t hash = detail::StringHash{}(piece);
  if (cache.find(piece, hash, out)) return;
  std::size_t before = out.size();
  bpe(piece, out);
  cache.insert(piece, hash, out.data() + before, out.size() - before);
}

void Tokenizer::Impl::encode_plain(std::string_view text, std::vector<std::uint32_t>& out) const {
  if (text.empty()) return;
  std::vector<std::string_view> pieces{text};
  std::vector<std::string_view> next;
  for (const auto& pattern : splits) {
    next.clear();
    for (std::string_view p : pieces) pattern.split(p, next);
    pieces.swap(next);
  }
  for (std::string_view p : pieces) encode_piece(p, out);
}

void Tokenizer::Impl::add_to_trie(std::size_t token_index) {
  std::size_t node = 0;
  for (char ch : added[token_index].content) {
    auto b = static_cast<unsigned char>(ch);
    auto& kids = added_trie[node].children;
    auto it =
        std::lower_bound(kids.begin(), kids.end(), b, [](const auto& kid, unsigned char x) { return kid.first < x; });
    if (it != kids.end() && it->first == b) {
      node = static_cast<std::size_t>(it->second);
    } else {
      auto fresh = static_cast<std::int32_t>(added_trie.size());
      kids.insert(it, {b, fresh});  // `kids` dangles after the emplace_back below
      added_trie.emplace_back();
      node = static_cast<std::size_t>(fresh);
    }
  }
  if (added_trie[node].token < 0) added_trie[node].token = static_cast<std::int32_t>(token_index);
}

const detail::AddedToken* Tokenizer::Impl::match_added(std::string_view text, std::size_t pos,
                                                       bool parse_special) const {
  const detail::AddedToken* best = nullptr;
  std::size_t node = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const auto& kids = added_trie[node].children;
    auto b = static_cast<unsigned char>(text[i]);
    auto it =
        std::lower_bound(kids.begin(), kids.end(), b, [](const auto& kid, unsigned char x) { return kid.first < x; });
    if (it == kids.end() || it->first != b) break;
    node = static_cast<std::size_t>(it->second);
    std::int32_t t = added_trie[node].token;
    if (t >= 0 && (parse_special || !added[static_cast<std::size_t>(t)].special))
      best = &added[static_cast<std::size_t>(t)];
  }
  return best;
}

// ---- Tokenizer ----

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text, bool add_special, bool parse_special) const {
  const Impl& m = *impl_;
  std::string repaired;
  if (!common::is_valid_utf8(text)) {
    repaired = common::utf8_lossy(text);
    text = repaired;
  }
  const bool templated = add_special && m.has_template;
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 3 + 4);
  if (templated) out.insert(out.end(), m.template_prefix.begin(), m.template_prefix.end());
  const std::size_t body_start = out.size();

  // Added tokens split the text first, leftmost-longest; the text between them goes through the model.
  std::size_t seg = 0, i = 0;
  while (i < text.size()) {
    const detail::AddedToken* best = m.match_added(text, i, parse_special);
    if (best == nullptr) {
      ++i;
      continue;
    }
    std::size_t start = i, end = i + best->content.size();
    if (best->lstrip) {
      while (start > seg) {
        std::size_t p = start - 1;
        while (p > seg && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
        std::size_t q = p;
        if (!common::is_white_space(common::next_code_point(text, q))) break;
        start = p;
      }
    }
    if (best->rstrip) {
      while (end < text.size()) {
        std::size_t q = end;
        if (!common::is_white_space(common::next_code_point(text, q))) break;
        end = q;
      }
    }
    m.encode_plain(text.substr(seg, start - seg), out);
    out.push_back(best->id);
    seg = i = end;
  }
  m.encode_plain(text.substr(seg), out);

  // Truncation leaves room for the template's ids; padding comes last.
  if (m.truncation) {
    std::size_t added = templated ? m.template_prefix.size() + m.template_suffix.size() : 0;
    std::size_t limit = m.truncation->max_length > added ? m.truncation->max_length - added : 0;
    std::size_t body = out.size() - body_start;
    if (body > limit) {
      auto first = out.begin() + static_cast<std::ptrdiff_t>(body_start);
      if (m.truncation->from_left) {
        out.erase(first, first + static_cast<std::ptrdiff_t>(body - limit));
      } else {
        out.resize(body_start + limit);
      }
    }
  }
  if (templated) out.insert(out.end(), m.template_suffix.begin(), m.template_suffix.end());
  if (m.padding) {
    std::size_t target = m.padding->fixed_length > 0 ? m.padding->fixed_length : out.size();
    if (m.padding->multiple > 0 && target % m.padding->multiple != 0)
      target += m.padding->multiple - target % m.padding->multiple;
    if (out.size() < target) {
      if (m.padding->on_left) {
        out.insert(out.begin(), target - out.size(), m.padding->pad_id);
      } else {
        out.resize(target, m.padding->pad_id);
      }
    }
  }
  return out;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special) const {
  const Impl& m = *impl_;
  std::string bytes;
  for (std::uint32_t id : ids) {
    if (id < m.added_index_by_id.size() && m.added_index_by_id[id] >= 0) {
      const auto& tok = m.added[static_cast<std::size_t>(m.added_index_by_id[id])];
      if (!(skip_special && tok.special)) bytes += tok.content;
    } else if (id < m.id_bytes.size()) {
      bytes += m.id_bytes[id];
    }
  }
  return common::utf8_lossy(bytes);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& tok : impl_->added)
    if (tok.content == token) return tok.id;
  if (auto it = impl_->vocab.find(token); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

std::uint32_t Tokenizer::vocab_size() const { return impl_->vocab_size; }

}  // namespace tolvex::llm
