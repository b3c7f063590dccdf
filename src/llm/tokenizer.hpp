// Byte-level BPE tokenizer loaded from a tokenizer.json file (the form the Llama 3 family ships).
//
// Supported file contents; anything else is a load error naming the setting, never a silent difference:
//   - added_tokens: matched leftmost-longest in the raw text (lstrip/rstrip honoured; single_word must be false);
//   - normalizer: null;
//   - pre_tokenizer: ByteLevel, Split (Regex or String pattern, behavior "Isolated", invert false), or a Sequence
//     of these; exactly one ByteLevel (add_prefix_space false; use_regex true adds the GPT-2 split);
//   - model: BPE with vocab and merges ("a b" strings or ["a", "b"] pairs), ignore_merges, optional unk_token;
//     no dropout, no subword prefix/suffix, no byte_fallback;
//   - post_processor: null, ByteLevel, TemplateProcessing (the "single" template) or a Sequence of these;
//   - decoder: ByteLevel;
//   - truncation (LongestFirst/OnlyFirst, Right/Left; room is left for the template's ids) and padding
//     (BatchLongest or Fixed, pad_to_multiple_of, Right/Left), applied to every encoding as to a single sequence.
// Split patterns are Oniguruma regular expressions (Oniguruma syntax, UTF-8) nested no deeper than a thread's
// stack compiles (groups of any kind 255 deep, classes in classes and chained quantifiers 510) and without
// subexpression calls (\g<name>); a deeper pattern or a call is a load error.
//
// Thread safety: a loaded Tokenizer is immutable apart from an internal, locked cache of pre-token results;
// encode, decode and the look-ups may be called concurrently from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::llm {

struct TokenizerError {
  std::string message;  // human-readable, names the file setting or I/O failure
};

class Tokenizer {
 public:
  // Reads and loads a tokenizer.json file.
  static std::expected<Tokenizer, TokenizerError> from_file(const std::filesystem::path& path);
  // Loads tokenizer.json content held in memory.
  static std::expected<Tokenizer, TokenizerError> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Token ids of `text`. parse_special: added tokens marked special are recognised in the text (added tokens
  // not marked special always are); off, such markers are encoded as ordinary text. add_special: the
  // post-processor's template is applied (for Llama 3, a leading <|begin_of_text|>). Bytes that are not valid
  // UTF-8 are encoded as U+FFFD, each maximal invalid sequence once. Never fails.
  std::vector<std::uint32_t> encode(std::string_view text, bool add_special, bool parse_special) const;

  // Text of `ids`: byte-level tokens are joined as bytes, then every invalid UTF-8 sequence becomes U+FFFD
  // (so a list cut inside a character decodes lossily). skip_special drops added tokens marked special.
  // Ids unknown to the tokenizer are left out.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special) const;

  // Id of a token given as it is written in the file: an added token's content or a vocab entry
  // (byte-level form, e.g. "Ġhello").
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // Number of id slots, added tokens included (highest id + 1): the width of the model's logits.
  std::uint32_t vocab_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::llm
