// Internals of the tokenizer, shared by the loader (tokenizer_json.cpp) and the encoder (tokenizer.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/tokenizer.hpp"

struct re_pattern_buffer;

namespace tolvex::llm::detail {

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
};

// One compiled Oniguruma pattern; searching is safe from several threads at once.
class SplitPattern {
 public:
  static std::expected<SplitPattern, TokenizerError> compile(std::string_view pattern);
  SplitPattern(SplitPattern&& o) noexcept : re_(o.re_) { o.re_ = nullptr; }
  SplitPattern& operator=(SplitPattern&&) = delete;
  ~SplitPattern();

  // Appends to `out` the pieces of `text` (Isolated behaviour: every match and every gap between matches),
  // as views into `text`. Lookarounds see `text` as the whole subject.
  void split(std::string_view text, std::vector<std::string_view>& out) const;

 private:
  explicit SplitPattern(re_pattern_buffer* re) : re_(re) {}
  re_pattern_buffer* re_;
};

// Merge ranks keyed by the pair of token ids, open addressing.
class MergeTable {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t merged;
  };
  void build(const std::vector<std::pair<std::uint64_t, Merge>>& entries);
  const Merge* find(std::uint32_t left, std::uint32_t right) const {
    if (mask_ == 0) return nullptr;
    std::uint64_t key = (std::uint64_t{left} << 32) | right;
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.merge;
      if (s.key == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  struct Slot {
    std::uint64_t key = kEmpty;
    Merge merge{};
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Pre-token -> ids, sharded so that concurrent encoders rarely wait on each other. A full shard is cleared.
class PieceCache {
 public:
  PieceCache();
  bool find(std::string_view piece, std::size_t hash, std::vector<std::uint32_t>& out) const;
  void insert(std::string_view piece, std::size_t hash, const std::uint32_t* ids, std::size_t n);

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kShardCapacity = 1024;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> map;
  };
  std::unique_ptr<Shard[]> shards_;
};

// The byte <-> character table of byte-level BPE: printable bytes stand for themselves, the others are
// shifted to U+0100 and up.
const std::array<char32_t, 256>& byte_to_char();
// Raw bytes of a byte-level token string, or false when it holds a character outside the table.
bool byte_level_to_bytes(std::string_view token, std::string& out);

}  // namespace tolvex::llm::detail

namespace tolvex::llm {

struct Tokenizer::Impl {
  std::vector<detail::AddedToken> added;
  std::vector<std::int32_t> added_index_by_id;  // id -> index into `added`, or -1
  // Byte trie over the added tokens' contents; node 0 is the root.
  struct TrieNode {
    std::vector<std::pair<unsigned char, std::int32_t>> children;  // sorted by byte
    std::int32_t token = -1;                                       // index into `added` ending here
  };
  std::vector<TrieNode> added_trie{TrieNode{}};

  void add_to_trie(std::size_t token_index);
  // Longest added token that starts at text[pos] and may be matched, or nullptr.
  const detail::AddedToken* match_added(std::string_view text, std::size_t pos, bool parse_special) const;

  std::vector<detail::SplitPattern> splits;  // applied in order

  std::vector<std::string> id_bytes;  // model id -> raw bytes
  std::unordered_map<std::string, std::uint32_t, detail::StringHash, std::equal_to<>> vocab;  // file form
  std::unordered_map<std::string, std::uint32_t, detail::StringHash, std::equal_to<>> bytes_vocab;
  std::array<std::int64_t, 256> byte_id{};  // single-byte token id, or -1
  detail::MergeTable merges;
  bool ignore_merges = false;
  std::int64_t unk_id = -1;

  struct Truncation {
    std::size_t max_length = 0;
    bool from_left = false;
  };
  struct Padding {
    std::size_t fixed_length = 0;  // 0: pad to the encoding's own length (single sequences: nothing to do)
    std::size_t multiple = 0;
    std::uint32_t pad_id = 0;
    bool on_left = false;
  };
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  bool has_template = false;
  std::vector<std::uint32_t> template_prefix;
  std::vector<std::uint32_t> template_suffix;

  std::uint32_t vocab_size = 0;
  mutable detail::PieceCache cache;

  // Appends the ids of one pre-token.
  void encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const;
  void bpe(std::string_view piece, std::vector<std::uint32_t>& out) const;
  void encode_plain(std::string_view text, std::vector<std::uint32_t>& out) const;
};

}  // namespace tolvex::llm
