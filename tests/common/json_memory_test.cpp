// The memory a parsed document takes, against the size of its text, for the
// shapes that cost the most per byte. Live heap bytes are counted by replacing
// the global allocation functions of this test binary.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/activation.hpp"
#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/json_size.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_in(void* p) {
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  for (std::size_t peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
}

void count_out(void* p) { g_live.fetch_sub(malloc_usable_size(p)); }

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  count_in(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  count_out(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The library's temporary buffers come from the nothrow form: it must pair
// with the delete above too.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p) count_in(p);
  return p;
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace tolvex::json {
namespace {

// A text of about `bytes` bytes: `open`, then `unit` repeated (numbered where
// it holds "{n}"), separated by commas, then `close`.
std::string repeated(std::string_view open, std::string_view unit, std::string_view close, std::size_t bytes) {
  std::string out(open);
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    if (n > 0) out += ',';
    std::string piece(unit);
    if (auto at = piece.find("{n}"); at != std::string::npos) {
      std::string number = std::to_string(n);
      piece.replace(at, 3, std::string(8 - number.size(), '0') + number);  // keys sort as written
    }
    out += piece;
  }
  out += close;
  return out;
}

std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t d = 0; d < depth; ++d) out += "{\"a\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

struct Shape {
  const char* name;
  std::string text;
  bool round_trips = true;  // dump() gives the text back
};

// Texts of about 1 MiB in the shapes that cost the most per byte, and a few
// that exercise strings, keys and blanks.
std::vector<Shape> costly_shapes() {
  constexpr std::size_t kBytes = 1 << 20;
  return {
      {"small integers", repeated("[", "1", "]", kBytes)},
      {"one-element arrays", repeated("[", "[1]", "]", kBytes)},
      {"two-element arrays", repeated("[", "[1,2]", "]", kBytes)},
      {"empty arrays", repeated("[", "[]", "]", kBytes)},
      {"empty objects", repeated("[", "{}", "]", kBytes)},
      {"one-letter strings", repeated("[", "\"a\"", "]", kBytes)},
      {"strings just past the inline size", repeated("[", "\"0123456789abcdef\"", "]", kBytes)},
      {"long strings with escapes", repeated("[", "\"" + std::string(100, 'x') + "\\n\\u00e9\\\"\"", "]", kBytes),
       false},
      {"one long string of non-ASCII text", repeated("\"", "\\u00e9\\u4e2d", "\"", kBytes), false},
      {"many short keys", repeated("{", "\"k{n}\":1", "}", kBytes)},
      {"long keys", repeated("{", "\"a-rather-long-key-{n}\":{}", "}", kBytes)},
      {"one-member objects", repeated("[", "{\"a\":1}", "]", kBytes)},
      {"deep objects", repeated("[", nested_objects(100), "]", kBytes)},
      {"deep arrays", repeated("[", std::string(120, '[') + "1" + std::string(120, ']'), "]", kBytes)},
      {"floats and negatives", repeated("[", "-1.5e3", "]", kBytes), false},
      {"blanks around everything", repeated("[ ", " { \"k{n}\" : [ 1 , 2 ] } ", " ]", kBytes), false},
      {"a small request", R"({"amount":5,"from":"alice","to":"bob"})"},
  };
}

// Live heap bytes at the peak of `work`, and its result (kept until the end).
template <class F>
auto peak_of(F&& work) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  auto result = work();
  return std::pair{g_peak.load() - before, std::move(result)};
}

TEST(JsonMemory, ParsedDocumentStaysWithinASmallFactorOfItsText) {
  // The costliest shapes (one-member objects or one-element arrays nested
  // deep) take about 24 bytes per byte of text: every level holds its own
  // container. Flat arrays of numbers take 8.
  constexpr std::size_t kFactor = 25;
  for (const auto& c : costly_shapes()) {
    SCOPED_TRACE(c.name);
    const auto [peak, parsed] = peak_of([&] { return parse(c.text); });
    ASSERT_TRUE(parsed.has_value());
    EXPECT_LE(peak, kFactor * c.text.size() + 65536) << peak / c.text.size() << "x the text";
    if (c.round_trips) {
      EXPECT_TRUE(parsed->dump() == c.text);
    }
  }
}

// The bound a server charges before a body is parsed: never below what the
// parse takes at its peak, whatever the shape, and not so far above it that
// bodies which fit would be refused (a long string that grows by appends is
// charged its largest buffer and the one before it).
TEST(JsonMemory, ParsedSizeBoundCoversTheParse) {
  for (const auto& c : costly_shapes()) {
    SCOPED_TRACE(c.name);
    const std::uint64_t bound = parsed_size_bound(c.text);
    const auto [peak, parsed] = peak_of([&] { return parse(c.text); });
    ASSERT_TRUE(parsed.has_value());
    EXPECT_GE(bound, peak) << "the parse took more than its bound";
    EXPECT_LE(bound, 3 * peak + 4096) << bound / std::max<std::size_t>(peak, 1) << "x what the parse took";
  }
}

// Typed reading of a request body takes no more than the bound either, its
// unknown members (read as values and dropped) included.
TEST(JsonMemory, ParsedSizeBoundCoversTypedReading) {
  constexpr std::size_t kBytes = 1 << 20;
  const std::string tokens = repeated("[", "7", "]", kBytes / 3);
  const std::string draft = R"({"session_id":"s","draft_node_id":"n","prefix_tokens":)" + tokens +
                            R"(,"draft_tokens":)" + tokens + R"(,"draft_probabilities":)" +
                            repeated("[", "0.5", "]", kBytes / 3) + R"(,"timestamp_ms":1})";
  const std::string activation = R"({"session_id":"s","sequence_step":1,"layer_start":0,"layer_end":1,)"
                                 R"("total_layers":2,"dimension":3,"scale_factor":1.0,"quantized_bytes":)" +
                                 repeated("[", "9", "]", kBytes / 2) + R"(,"extra":)" +
                                 repeated("[", "[1]", "]", kBytes / 2) + R"(,"timestamp_ms":1})";
  const auto [draft_peak, draft_read] = peak_of([&] { return from_text<common::SpeculativeDraftBatch>(draft); });
  ASSERT_TRUE(draft_read.has_value());
  EXPECT_GE(parsed_size_bound(draft), draft_peak);
  const auto [activation_peak, activation_read] =
      peak_of([&] { return from_text<common::ActivationTensorPayload>(activation); });
  ASSERT_TRUE(activation_read.has_value());
  EXPECT_GE(parsed_size_bound(activation), activation_peak);
}

}  // namespace
}  // namespace tolvex::json
