/*
 * Builds, once, a list of named generators for regular-expression patterns, each turning a depth
 * into pattern text. Most entries wrap a single `a` in `depth` levels of one construct. Others
 * alternate kinds per level, chain named groups through calls, or repeat a piece side by side when
 * marked flat. The helpers below only concatenate strings; `pattern_shapes` binds them to fixed
 * arguments and keeps the vector for the life of the process.
 */
#include "shapes.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tolvex::tool {
namespace {

// `open` depth times, then `inner`, then `close` depth times.
std::string nest(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  // Reserves the exact final length, so the loops never reallocate; for example, nest(2, "(", "a",
  // ")") gives "((a))", five bytes.
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

std::string repeat(std::size_t count, std::string_view piece) {
  std::string s;
  // Depth 0 yields an empty string; callers such as the `a|` shape append their own tail.
  s.reserve(count * piece.size());
  for (std::size_t i = 0; i < count; ++i) s += piece;
  return s;
}

// Each level opens the next kind in `kinds` (open, close) in turn.
template <std::size_t N>
std::string mixed(std::size_t depth, const std::pair<std::string_view, std::string_view> (&kinds)[N],
                  std::string_view inner) {
  std::string open, close;
  // Level i takes kind i % N, so depths past N wrap around: with the five absent kinds, depth 7
  // reuses kinds 0 and 1 at levels 5 and 6.
  for (std::size_t i = 0; i < depth; ++i) open += kinds[i % N].first;
  // Closes are emitted from the deepest level outward, so each close pairs with its own open;
  // depth 3 gives open0 open1 open2 inner close2 close1 close0.
  for (std::size_t i = depth; i-- > 0;) close += kinds[i % N].second;
  return open + std::string(inner) + close;
}

// `links` named groups side by side, each calling the next from inside
// `depth` groups opened by `open`.
std::string chained_calls(std::size_t links, std::size_t depth, std::string_view open) {
  // Each link is closed with ")" whatever `open` is, so only opens ending in a single ")" pair up.
  // For links 2, depth 1 and "(?~", this builds "(?<n0>(?~a\g<n1>))(?<n1>(?~a\g<n2>))(?<n2>a)".
  std::string s;
  for (std::size_t i = 0; i < links; ++i)
    s += fmt::format("(?<n{}>{})", i, nest(depth, open, fmt::format("a\\g<n{}>", i + 1), ")"));
  // The last group is defined plainly, so the final link's call to n`links` has a target.
  return s + fmt::format("(?<n{}>a)", links);
}

// Look-behinds hold only fixed-length kinds, so they have shapes of their own.
constexpr std::pair<std::string_view, std::string_view> kEveryGroup[] = {
    {"(", ")"},    {"(?:", ")"},    {"(?>", ")"},    {"(?=", ")"},   {"(?!", ")"},
    {"(?~", ")"},  {"(?~|a|", ")"}, {"(?~|", "|a)"}, {"(?i:", ")"},  {"(?-i:", ")"},
    {"(?:", ")*"}, {"(", "){2}"},   {"(a|", ")"},    {"(?:", ")+?"}, {"(?~", "){1}{1}"},
};
constexpr std::pair<std::string_view, std::string_view> kAbsentKinds[] = {
    {"(?~", ")"}, {"(?~|", "|a)"}, {"(?~", "){1}"}, {"(?~|", ")"}, {"(?~", ")*"},
};

}  // namespace

const std::vector<Shape>& pattern_shapes() {
  // Every maker is a lambda with no captures, so it converts to the plain function pointer
  // `Shape::make` holds.
  static const std::vector<Shape> shapes = {
      {"(…)", [](std::size_t d) { return nest(d, "(", "a", ")"); }},
      {"(?:…)", [](std::size_t d) { return nest(d, "(?:", "a", ")"); }},
      {"(?>…)", [](std::size_t d) { return nest(d, "(?>", "a", ")"); }},
      {"(?=…)", [](std::size_t d) { return nest(d, "(?=", "a", ")"); }},
      {"(?!…)", [](std::size_t d) { return nest(d, "(?!", "a", ")"); }},
      {"(?<=…)", [](std::size_t d) { return nest(d, "(?<=", "a", ")"); }},
      {"(?<!…)", [](std::size_t d) { return nest(d, "(?<!", "a", ")"); }},
      {"(?~…)", [](std::size_t d) { return nest(d, "(?~", "a", ")"); }},
      {"(?~|a|…)", [](std::size_t d) { return nest(d, "(?~|a|", "a", ")"); }},
      {"(?~|…|a)", [](std::size_t d) { return nest(d, "(?~|", "a", "|a)"); }},
      {"(?~|…)", [](std::size_t d) { return nest(d, "(?~|", "a", ")"); }},
      {"(?<n>…)",
       [](std::size_t d) {
         std::string s;
         // Depth 2 gives "(?<n0>(?<n1>a))", and depth 0 gives just "a".
         for (std::size_t i = 0; i < d; ++i) s += fmt::format("(?<n{}>", i);
         return s + "a" + std::string(d, ')');
       }},
      {"(?i:…)", [](std::size_t d) { return nest(d, "(?i:", "a", ")"); }},
      {"a(?i)a(?-i)…",
       [](std::size_t d) {
         std::string s;
         // Option switches alternate, not nest: depth 3 gives "a(?i)a(?-i)a(?i)a".
         for (std::size_t i = 0; i < d; ++i) s += i % 2 == 0 ? "a(?i)" : "a(?-i)";
         return s + "a";
       }},
      {"(…)*", [](std::size_t d) { return nest(d, "(", "a", ")*"); }},
      {"(?:…)+?", [](std::size_t d) { return nest(d, "(?:", "a", ")+?"); }},
      {"(…){2}", [](std::size_t d) { return nest(d, "(", "a", "){2}"); }},
      {"(a|…)", [](std::size_t d) { return nest(d, "(a|", "a", ")"); }},
      {"(?(1)…|b)", [](std::size_t d) { return nest(d, "(?(1)", "a", "|b)").insert(0, "(a)"); }},
      {"a{1}{1}…", [](std::size_t d) { return nest(d, "", "a", "{1}"); }},
      {"a{0,2}{0,2}…", [](std::size_t d) { return nest(d, "", "a", "{0,2}"); }},
      {"a**…", [](std::size_t d) { return nest(d, "", "a", "*"); }},
      {"a*?+…", [](std::size_t d) { return nest(d, "", "a", "*?+"); }},
      {"[[…]]", [](std::size_t d) { return nest(d, "[", "a", "]"); }},
      {"[a&&[…]]", [](std::size_t d) { return nest(d, "[a&&", "a", "]"); }},
      {"[^[^…]]", [](std::size_t d) { return nest(d, "[^", "a", "]"); }},
      {"every group kind in turn", [](std::size_t d) { return mixed(d, kEveryGroup, "[[a]]"); }},
      {"every absent kind in turn", [](std::size_t d) { return mixed(d, kAbsentKinds, "a"); }},
      // Calls: each group calls the next, side by side, so nothing nests in
      // the text, but the compile follows the chain of calls.
      {"(?<n0>a\\g<n1>)(?<n1>…",
       [](std::size_t d) {
         std::string s;
         // Depth 2 gives "(?<n0>a\g<n1>)(?<n1>a\g<n2>)(?<n2>a)", ending with a plain group that
         // the last call can reach.
         for (std::size_t i = 0; i < d; ++i) s += fmt::format("(?<n{}>a\\g<n{}>)", i, i + 1);
         return s + fmt::format("(?<n{}>a)", d);
       }},
      {"(?<n0>\\g<n1>|a)…(?<nD>\\g<n0>|a)",
       [](std::size_t d) {
         std::string s;
         // The loop runs through d inclusive, and the last group calls n0, closing a cycle: depth
         // 1 gives "(?<n0>\g<n1>|a)(?<n1>\g<n0>|a)", and depth 0 gives a group that calls itself.
         for (std::size_t i = 0; i <= d; ++i) s += fmt::format("(?<n{}>\\g<n{}>|a)", i, i == d ? 0 : i + 1);
         return s;
       }},
      // The same chain with each link nested: the compile walks each called
      // group's nesting again for every call that reaches it.
      {"8 chained calls, each in (?~…)", [](std::size_t d) { return chained_calls(8, d, "(?~"); }},
      {"8 chained calls, each in (?=…)", [](std::size_t d) { return chained_calls(8, d, "(?="); }},
      {"flat: aaa…", [](std::size_t d) { return repeat(d, "a"); }, true},
      {"flat: (a)(a)…", [](std::size_t d) { return repeat(d, "(a)"); }, true},
      {"flat: a|a|…", [](std::size_t d) { return repeat(d, "a|") + "a"; }, true},
      {"flat: (?~a)(?~a)…", [](std::size_t d) { return repeat(d, "(?~a)"); }, true},
  };
  // Every call returns the same vector, built on the first call.
  return shapes;
}

}  // namespace tolvex::tool
