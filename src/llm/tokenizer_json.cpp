// Loading tokenizer.json. Every setting that would change results and that the encoder does not implement
// is refused with a message naming it.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "llm/tokenizer.hpp"
#include "llm/tokenizer_impl.hpp"

namespace tolvex::llm {
namespace {

using nlohmann::json;

// Words, digits and punctuation runs as the GPT-2 byte-level split has them.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Wraps a message as the error side, which converts to any std::expected with TokenizerError as
// its error, so every loading step can return it directly.
std::unexpected<TokenizerError> fail(std::string message) {
  return std::unexpected(TokenizerError{std::move(message)});
}

// Far above any real vocabulary; keeps a hostile file from making us allocate id tables of gigabytes.
constexpr std::uint32_t kMaxTokenId = (1u << 24) - 1;

// A token id: a whole number in 0..kMaxTokenId.
std::expected<std::uint32_t, TokenizerError> token_id(const json& v) {
  // Negative numbers and numbers with a fraction or exponent fail the unsigned test, so -1 and 5.0
  // are refused as well as 16777216.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxTokenId)
    return fail(fmt::format("token id out of range: {}", v.dump()));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// True when the key is absent, null, or its value passes `ok`. A value of the wrong type makes
// `ok` throw a JSON exception, which from_json turns into an error message.
bool is_null_or(const json& obj, const char* key, auto&& ok) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || ok(*it);
}

// Gives "(none)" when "type" is missing or is not a string, so error messages that quote the type
// always have text to show.
std::string type_of(const json& node) {
  auto it = node.find("type");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string("(none)");
}

// Puts a backslash before every ASCII byte that is not a letter or digit, so a Split "String"
// pattern matches its text literally; for example "a.b" becomes "a\.b". Bytes from 0x80 up are
// left alone, so UTF-8 sequences pass through unchanged.
std::string escape_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

// Takes model.vocab and model.merges out of the parse as they are read: building them as JSON values first
// would cost more than everything else in loading.
struct ModelStream {
  explicit ModelStream(Tokenizer::Impl& impl) : m(impl) {}

  Tokenizer::Impl& m;
  std::string key1, key2;  // current keys at depths 1 and 2
  // The in_ flags are true only while the parser is inside model.vocab or model.merges. The seen_
  // flags stay set afterwards, so model() can tell a missing or wrongly typed vocab or merges from
  // an empty one.
  bool in_vocab = false, in_merges = false;
  bool vocab_seen = false, merges_seen = false;
  // `token` holds the current vocab key from its key event until its value arrives; `raw` is
  // scratch space for the key's decoded bytes.
  std::string token, raw;
  // The first failure only: once it is set, add_token and add_merge do nothing, and model()
  // reports it after parsing.
  std::optional<TokenizerError> error;
  // Merges in file order: left and right texts laid end to end in `merge_text`.
  std::string merge_text;
  // One (left size, right size) pair per merge, used later to cut each merge back out of
  // `merge_text`.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merge_sizes;

  // Parse callback for nlohmann::json. Returning false tells the parser to drop the element from
  // the tree being built, which is how vocab entries and merges are consumed without being stored
  // in `root`.
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::key:
        if (depth == 1) key1 = parsed.get_ref<const std::string&>();
        if (depth == 2) key2 = parsed.get_ref<const std::string&>();
        if (depth == 3 && in_vocab) {
          token = std::move(parsed.get_ref<std::string&>());
          return false;  // the value is seen next and then dropped with its key
        }
        return true;
      case E::object_start:
        // Vocab mode is entered only for an object directly under model.vocab, so a "vocab" key
        // elsewhere in the file is not taken as the vocabulary.
        if (depth == 2 && key1 == "model" && key2 == "vocab") in_vocab = vocab_seen = true;
        return true;
      case E::object_end:
        if (depth == 2) in_vocab = false;
        return true;
      case E::array_start:
        if (depth == 2 && key1 == "model" && key2 == "merges") in_merges = merges_seen = true;
        return true;
      case E::array_end:
        if (depth == 2) in_merges = false;
        // A merge written as a two-string array is complete only when its array closes, so it is
        // handled here rather than at its value events.
        if (depth == 3 && in_merges) {
          add_merge(parsed);
          return false;
        }
        return true;
      case E::value:
        if (depth == 3 && in_vocab) add_token(parsed);  // kept here, dropped by the parser for its key
        // A merge written as a single "left right" string arrives as one value.
        if (depth == 3 && in_merges) {
          add_merge(parsed);
          return false;
        }
        return true;
    }
    return true;
  }

  void add_token(const json& id_value) {
    if (error) return;
    auto checked = token_id(id_value);
    if (!checked) {
      error = checked.error();
      return;
    }
    std::uint32_t id = *checked;
    // A token with characters outside the byte table can never come out of the pre-tokenizer; it decodes to
    // its own UTF-8 text.
    bool byte_level = detail::byte_level_to_bytes(token, raw);
    // The id table grows to the largest id seen; ids without a token keep an empty string.
    if (id >= m.id_bytes.size()) m.id_bytes.resize(std::size_t{id} + 1);
    m.id_bytes[id] = byte_level ? raw : token;
    // emplace keeps the first entry when a token text or byte string appears twice.
    if (byte_level) m.bytes_vocab.emplace(raw, id);
    m.vocab.emplace(std::move(token), id);
    // vocab_size is the largest id plus one, not the number of entries, so it covers gaps in the
    // ids.
    m.vocab_size = std::max(m.vocab_size, id + 1);
  }

  void add_merge(const json& merge) {
    if (error) return;
    std::string_view left, right;
    if (merge.is_string()) {
      std::string_view s = merge.get_ref<const std::string&>();
      auto space = s.find(' ');
      // Exactly one space is required: "ab" and "a b c" are both malformed.
      if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos) {
        error = TokenizerError{fmt::format("malformed merge: {}", s)};
        return;
      }
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      left = merge[0].get_ref<const std::string&>();
      right = merge[1].get_ref<const std::string&>();
    } else {
      error = TokenizerError{fmt::format("malformed merge: {}", merge.dump())};
      return;
    }
    // For the merge "ab c", "abc" is appended and (2, 1) recorded; model() later reads back "ab",
    // "c" and the joined "abc".
    merge_text.append(left).append(right);
    merge_sizes.emplace_back(static_cast<std::uint32_t>(left.size()), static_cast<std::uint32_t>(right.size()));
  }
};

// Reads the rest of the parsed tree into the tokenizer once the stream has consumed vocab and
// merges. byte_level_pre records whether a ByteLevel pre-tokenizer has been seen.
struct Loader {
  Tokenizer::Impl& m;
  ModelStream& stream;
  bool byte_level_pre = false;

  // Recursive: a Sequence's children are handled in file order, so the split patterns are applied
  // in the same order as they are listed.
  std::expected<void, TokenizerError> pre_tokenizer(const json& node) {
    if (node.is_null()) return {};
    std::string type = type_of(node);
    if (type == "Sequence") {
      auto it = node.find("pretokenizers");
      if (it == node.end() || !it->is_array()) return fail("pre_tokenizer Sequence without pretokenizers");
      for (const auto& child : *it)
        if (auto r = pre_tokenizer(child); !r) return r;
      return {};
    }
    if (type == "Split") {
      // A Split without a behavior compares as empty and is refused along with every behavior
      // other than Isolated.
      if (node.value("behavior", std::string()) != "Isolated")
        return fail(fmt::format("unsupported Split behavior: {}", node.value("behavior", std::string("(none)"))));
      if (node.value("invert", false)) return fail("unsupported Split setting: invert true");
      const json& pattern = node.at("pattern");
      std::string regex;
      // A Regex pattern is compiled as written; a String pattern is escaped first so it matches
      // only its literal text.
      if (pattern.contains("Regex")) {
        regex = pattern.at("Regex").get<std::string>();
      } else if (pattern.contains("String")) {
        regex = escape_literal(pattern.at("String").get<std::string>());
      } else {
        return fail("Split pattern is neither Regex nor String");
      }
      auto compiled = detail::SplitPattern::compile(regex);
      if (!compiled) return std::unexpected(compiled.error());
      m.splits.push_back(std::move(*compiled));
      return {};
    }
    if (type == "ByteLevel") {
      if (byte_level_pre) return fail("more than one ByteLevel pre_tokenizer");
      byte_level_pre = true;
      if (node.value("add_prefix_space", false)) return fail("unsupported ByteLevel setting: add_prefix_space true");
      // use_regex defaults to true, in which case the byte-level word pattern is added as one more
      // split.
      if (node.value("use_regex", true)) {
        auto compiled = detail::SplitPattern::compile(kByteLevelPattern);
        if (!compiled) return std::unexpected(compiled.error());
        m.splits.push_back(std::move(*compiled));
      }
      return {};
    }
    return fail(fmt::format("unsupported pre_tokenizer type: {}", type));
  }

  std::expected<void, TokenizerError> post_processor(const json& node) {
    if (node.is_null()) return {};
    std::string type = type_of(node);
    if (type == "Sequence") {
      auto it = node.find("processors");
      if (it == node.end() || !it->is_array()) return fail("post_processor Sequence without processors");
      for (const auto& child : *it)
        if (auto r = post_processor(child); !r) return r;
      return {};
    }
    if (type == "ByteLevel") return {};  // offsets only
    if (type == "TemplateProcessing") {
      if (m.has_template) return fail("more than one TemplateProcessing post_processor");
      m.has_template = true;
      const json& specials = node.at("special_tokens");
      bool seen_a = false;
      for (const auto& item : node.at("single")) {
        if (item.contains("Sequence")) {
          if (item.at("Sequence").at("id").get<std::string>() != "A" || seen_a)
            return fail("unsupported TemplateProcessing single template: only one sequence A");
          seen_a = true;
        } else if (item.contains("SpecialToken")) {
          std::string name = item.at("SpecialToken").at("id").get<std::string>();
          auto sp = specials.find(name);
          if (sp == specials.end()) return fail(fmt::format("template names unknown special token {}", name));
          // Special tokens before sequence A go to the prefix and those after it to the suffix;
          // for "[CLS] A [SEP]" the ids of [CLS] become the prefix and those of [SEP] the suffix.
          auto& target = seen_a ? m.template_suffix : m.template_prefix;
          for (const auto& id : sp->at("ids")) {
            auto checked = token_id(id);
            if (!checked) return std::unexpected(checked.error());
            // vocab_size already includes added tokens at this point, so a template may name
            // special tokens that exist only as added tokens.
            if (*checked >= m.vocab_size) return fail(fmt::format("template id {} is not a token", *checked));
            target.push_back(*checked);
          }
        } else {
          return fail("unsupported TemplateProcessing item");
        }
      }
      if (!seen_a) return fail("TemplateProcessing single template lacks sequence A");
      return {};
    }
    return fail(fmt::format("unsupported post_processor type: {}", type));
  }

  std::expected<void, TokenizerError> model(const json& node) {
    if (type_of(node) != "BPE") return fail(fmt::format("unsupported model type: {}", type_of(node)));
    // Dropout is accepted only when absent, null or exactly 0.
    if (!is_null_or(node, "dropout", [](const json& v) { return v.get<double>() == 0.0; }))
      return fail("unsupported BPE setting: dropout");
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"})
      if (!is_null_or(node, key, [](const json& v) { return v.get<std::string>().empty(); }))
        return fail(fmt::format("unsupported BPE setting: {}", key));
    if (node.value("byte_fallback", false)) return fail("unsupported BPE setting: byte_fallback true");
    // Errors collected while streaming are reported only now, after the settings above have been
    // checked.
    m.ignore_merges = node.value("ignore_merges", false);

    if (stream.error) return std::unexpected(*stream.error);
    if (!stream.vocab_seen) return fail("BPE vocab is not an object");
    if (!stream.merges_seen) return fail("BPE merges is not an array");

    // An unk_token that is present but not a string is ignored, leaving unk_id at -1.
    if (auto it = node.find("unk_token"); it != node.end() && it->is_string()) {
      auto unk = m.vocab.find(it->get<std::string>());
      if (unk == m.vocab.end()) return fail("BPE unk_token is not in the vocab");
      m.unk_id = unk->second;
    }
    const auto& to_char = detail::byte_to_char();
    // Each of the 256 bytes is looked up through its byte-table character; a missing byte token is
    // tolerated only when an unknown token is set.
    for (int b = 0; b < 256; ++b) {
      std::string key;
      common::append_utf8(key, to_char[b]);
      auto it = m.vocab.find(key);
      m.byte_id[b] = it != m.vocab.end() ? static_cast<std::int64_t>(it->second) : -1;
      if (m.byte_id[b] < 0 && m.unk_id < 0) return fail(fmt::format("vocab lacks the token of byte 0x{:02x}", b));
    }

    std::vector<std::pair<std::uint64_t, detail::MergeTable::Merge>> entries;
    entries.reserve(stream.merge_sizes.size());
    std::string_view text = stream.merge_text;
    std::uint32_t rank = 0;
    // Merges are cut back out of `merge_text` in file order, so a merge's rank is its position in
    // the file, counting from 0, and earlier merges get lower ranks. Each entry is keyed by the
    // left id in the high 32 bits and the right id in the low 32 bits, the same key
    // MergeTable::find builds.
    for (auto [left_size, right_size] : stream.merge_sizes) {
      std::string_view left = text.substr(0, left_size), right = text.substr(left_size, right_size);
      std::string_view joined = text.substr(0, std::size_t{left_size} + right_size);
      text.remove_prefix(joined.size());
      auto l = m.vocab.find(left), r = m.vocab.find(right), j = m.vocab.find(joined);
      if (l == m.vocab.end() || r == m.vocab.end() || j == m.vocab.end())
        return fail(fmt::format("merge {} {} uses a token missing from the vocab", left, right));
      entries.push_back({(std::uint64_t{l->second} << 32) | r->second, {rank++, j->second}});
    }
    m.merges.build(entries);
    return {};
  }

  // Each added token raises vocab_size if its id is higher and is entered into the byte trie in
  // file order.
  std::expected<void, TokenizerError> added_tokens(const json& list) {
    if (list.is_null()) return {};
    for (const auto& item : list) {
      detail::AddedToken tok;
      tok.content = item.at("content").get<std::string>();
      auto checked = token_id(item.at("id"));
      if (!checked) return std::unexpected(checked.error());
      tok.id = *checked;
      tok.special = item.value("special", false);
      tok.lstrip = item.value("lstrip", false);
      tok.rstrip = item.value("rstrip", false);
      if (item.value("single_word", false))
        return fail(fmt::format("unsupported added token setting: single_word on {}", tok.content));
      if (tok.content.empty()) return fail("added token with empty content");
      m.vocab_size = std::max(m.vocab_size, tok.id + 1);
      m.added.push_back(std::move(tok));
      m.add_to_trie(m.added.size() - 1);
    }
    return {};
  }

  // The direction defaults to "Right"; the result is true for "Left" and false for "Right".
  static std::expected<bool, TokenizerError> left_or_right(const json& node, const char* what) {
    std::string direction = node.value("direction", std::string("Right"));
    if (direction != "Right" && direction != "Left")
      return fail(fmt::format("unsupported {} direction: {}", what, direction));
    return direction == "Left";
  }

  // Lengths share the token-id bound, so a huge max_length or padding length is refused rather
  // than accepted.
  static std::expected<std::size_t, TokenizerError> length(const json& v, const char* what) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxTokenId)
      return fail(fmt::format("invalid {}: {}", what, v.dump()));
    return static_cast<std::size_t>(v.get<std::uint64_t>());
  }

  // Single sequences only: "OnlySecond" would fail every encoding, so it is refused here.
  std::expected<void, TokenizerError> truncation(const json& node) {
    if (node.is_null()) return {};
    // A missing strategy counts as LongestFirst.
    std::string strategy = node.value("strategy", std::string("LongestFirst"));
    if (strategy != "LongestFirst" && strategy != "OnlyFirst")
      return fail(fmt::format("unsupported truncation strategy: {}", strategy));
    auto left = left_or_right(node, "truncation");
    if (!left) return std::unexpected(left.error());
    auto max_length = length(node.at("max_length"), "truncation max_length");
    if (!max_length) return std::unexpected(max_length.error());
    m.truncation = Tokenizer::Impl::Truncation{*max_length, *left};
    return {};
  }

  std::expected<void, TokenizerError> padding(const json& node) {
    if (node.is_null()) return {};
    Tokenizer::Impl::Padding pad;
    const json& strategy = node.at("strategy");
    // The strategy is either an object {"Fixed": n} or the string "BatchLongest"; anything else,
    // including a missing Fixed length, is refused.
    if (strategy.is_object() && strategy.contains("Fixed")) {
      auto fixed = length(strategy.at("Fixed"), "padding length");
      if (!fixed) return std::unexpected(fixed.error());
      pad.fixed_length = *fixed;
    } else if (strategy != "BatchLongest") {
      return fail(fmt::format("unsupported padding strategy: {}", strategy.dump()));
    }
    auto left = left_or_right(node, "padding");
    if (!left) return std::unexpected(left.error());
    pad.on_left = *left;
    if (auto it = node.find("pad_to_multiple_of"); it != node.end() && !it->is_null()) {
      auto multiple = length(*it, "pad_to_multiple_of");
      if (!multiple) return std::unexpected(multiple.error());
      pad.multiple = *multiple;
    }
    // A missing pad_id counts as 0, which must still be a valid token.
    auto id = token_id(node.value("pad_id", json(0)));
    if (!id) return std::unexpected(id.error());
    if (*id >= m.vocab_size) return fail(fmt::format("pad_id {} is not a token", *id));
    pad.pad_id = *id;
    m.padding = pad;
    return {};
  }

  // Runs the steps in a fixed order: model first, because it consumes the streamed vocab and
  // merges; then added tokens, which can raise vocab_size; and only after that the post-processor
  // and padding, whose ids are checked against vocab_size.
  std::expected<void, TokenizerError> load(const json& root) {
    if (!root.is_object()) return fail("tokenizer.json is not a JSON object");
    // Any normalizer at all is refused, whatever its type.
    if (auto it = root.find("normalizer"); it != root.end() && !it->is_null())
      return fail(fmt::format("unsupported normalizer type: {}", type_of(*it)));
    if (!root.contains("model")) return fail("tokenizer.json has no model");
    if (auto r = model(root.at("model")); !r) return r;
    if (auto r = added_tokens(root.value("added_tokens", json())); !r) return r;
    if (auto r = pre_tokenizer(root.value("pre_tokenizer", json())); !r) return r;
    if (!byte_level_pre) return fail("unsupported pre_tokenizer: byte-level BPE needs a ByteLevel pre_tokenizer");
    if (auto r = post_processor(root.value("post_processor", json())); !r) return r;
    if (auto r = truncation(root.value("truncation", json())); !r) return r;
    if (auto r = padding(root.value("padding", json())); !r) return r;
    // A missing decoder has type "(none)" and is refused like any type other than ByteLevel.
    const json decoder = root.value("decoder", json());
    if (type_of(decoder) != "ByteLevel") return fail(fmt::format("unsupported decoder type: {}", type_of(decoder)));

    // Built last, when vocab_size is final. If two added tokens share an id, the later one's index
    // is kept.
    m.added_index_by_id.assign(m.vocab_size, -1);
    for (std::size_t i = 0; i < m.added.size(); ++i) m.added_index_by_id[m.added[i].id] = static_cast<std::int32_t>(i);
    return {};
  }
};

// Deeper nesting than any tokenizer.json has is refused before parsing.
constexpr int kMaxDepth = 128;

// Counts the depth of brackets and braces outside strings. A backslash inside a string skips the
// next byte, so an escaped quote does not end the string. With 129 opening brackets in a row the
// check fails at the 129th.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// The stream must outlive parsing because the Loader reads its collected merges and errors
// afterwards. Exceptions thrown by json::parse, at() or get() on missing or mistyped fields become
// TokenizerError messages, and out-of-memory gets a message of its own.
std::expected<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view text) {
  if (!nesting_within_limit(text)) return fail(fmt::format("invalid tokenizer.json: nested deeper than {}", kMaxDepth));
  auto impl = std::make_unique<Impl>();
  try {
    ModelStream stream{*impl};
    json root = json::parse(text, std::ref(stream));
    Loader loader{*impl, stream};
    if (auto r = loader.load(root); !r) return std::unexpected(r.error());
  } catch (const json::exception& e) {
    return fail(fmt::format("invalid tokenizer.json: {}", e.what()));
  } catch (const std::bad_alloc&) {
    return fail("out of memory while loading tokenizer.json");
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot load tokenizer.json: {}", e.what()));
  }
  return Tokenizer(std::move(impl));
}

// Reads the whole file in 64 KiB chunks. ferror tells a read error apart from end of file, so a
// partial read is reported rather than parsed.
std::expected<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::string text;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
  if (std::ferror(file.get())) return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  return from_json(text);
}

}  // namespace tolvex::llm
