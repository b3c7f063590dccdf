// tolvex-stack: how deep a stack the library calls of the node's threads use,
// measured (stack_probe.hpp says how), to set and check the stack sizes in
// common/thread.hpp.
//
//   tolvex-stack oniguruma [--stack-kib N] [--parse-depth D] [--shape TEXT]
//       Oniguruma itself, its parse-depth setting raised out of the way (or
//       set to D): for each nesting shape of pattern, the stack bytes its
//       compile takes per level, the deepest nesting whose compile fits a
//       stack of N KiB (4096: the compute threads'), checked by compiling it
//       (and a deeper one) on a stack of exactly that size, the stack a
//       search of that pattern takes, and the deepest nesting Oniguruma's
//       default parse-depth setting accepts.
//   tolvex-stack tokenizer [--stack-kib N] [--shape TEXT]
//       The node's own compile of a split pattern (SplitPattern::compile,
//       with its bound): for each shape, the deepest nesting it accepts, the
//       stack its compile and a split of a short text take there, whether
//       both complete on a stack of N KiB, and what it answers one level
//       deeper.
//   tolvex-stack libraries
//       ICU (the calls common/unicode.cpp and the self-test make) and OpenSSL
//       (common/crypto.cpp), each on the worst input worth trying; first
//       calls (which make the library's state) measured first.
//   tolvex-stack resolve NAME...
//       A name look-up as the node makes it (Asio's resolver: getaddrinfo).
//       A name not in /etc/hosts sends a DNS query to the name server of
//       /etc/resolv.conf: run this where that is a server of your own, e.g.
//         unshare --net --mount --fork sh -c 'ip link set lo up &&
//           mount --bind ./resolv.conf /etc/resolv.conf && tolvex-stack resolve ...'
//       with "nameserver 127.0.0.1" in ./resolv.conf (and a server there, or
//       none: the look-up then fails at once).
//
// Shapes are chosen by a part of their name (--shape); TOLVEX_STACK_VERBOSE=1
// writes each probe to standard error. Every probe runs in a child process of
// its own, so a compile that overruns its stack ends only that child.
#include <fmt/format.h>
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>
#include <sys/mman.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/unicode.hpp"
#include "llm/tokenizer_impl.hpp"
#include "shapes.hpp"
#include "stack_probe.hpp"

namespace tolvex::tool {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// ---- options ----

struct Options {
  std::size_t stack = 4 * kMiB;
  std::optional<unsigned> parse_depth;
  std::string shape;
};

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "option without a value: %s\n", args[i].c_str());
      return std::nullopt;
    }
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--stack-kib") {
      o.stack = std::stoul(value) * kKiB;
    } else if (name == "--parse-depth") {
      o.parse_depth = static_cast<unsigned>(std::stoul(value));
    } else if (name == "--shape") {
      o.shape = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return std::nullopt;
    }
  }
  return o;
}

// ---- memory shared with the child processes that run the probes ----

// One T in memory a forked child writes and its parent reads.
template <class T>
class Shared {
 public:
  Shared() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    value_ = new (p) T{};
  }
  ~Shared() { ::munmap(value_, sizeof(T)); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  T* operator->() { return value_; }
  T& operator*() { return *value_; }

 private:
  T* value_;
};

// ---- patterns ----

// The text the pattern probes search and split: short, with a match for most shapes.
constexpr std::string_view kSubject = "a ab aaa b A";

std::string kib(std::size_t bytes) { return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / kKiB); }

// What one probe of a pattern found, written by the child that ran it.
struct PatternProbe {
  ChildEnd end = ChildEnd::kNormally;
  bool ran = false;  // false: the child died (see `end`)
  bool accepted = false;
  char error[512] = {};
  std::size_t compile_bytes = 0;
  std::size_t search_bytes = 0;
};

// Keeps the end of `text` (the reason; the pattern comes before it).
void copy_error(PatternProbe& p, std::string_view text) {
  const std::size_t n = std::min(text.size(), sizeof p.error - 1);
  std::memcpy(p.error, text.data() + text.size() - n, n);
  p.error[n] = '\0';
}

void init_oniguruma() {
  static bool done = false;
  if (done) return;
  OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
  onig_initialize(encodings, 1);
  done = true;
}

// Oniguruma's compile of `pattern` as the tokenizer asks for it, then (when it
// compiled and `search`) a search and an anchored match of kSubject; in a
// child process, each on a fresh `stack`-byte stack.
PatternProbe probe_oniguruma(const std::string& pattern, std::size_t stack, unsigned parse_depth, bool search) {
  Shared<PatternProbe> out;
  const ChildEnd end = in_child([&] {
    init_oniguruma();
    onig_set_parse_depth_limit(parse_depth);
    OnigRegex re = nullptr;
    int rc = 0;
    OnigErrorInfo info{};
    out->compile_bytes = stack_use(stack, [&] {
      auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
      rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
    });
    out->accepted = rc == ONIG_NORMAL;
    out->ran = true;
    if (rc != ONIG_NORMAL) {
      OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(msg, rc, &info);
      copy_error(*out, reinterpret_cast<const char*>(msg));
      return;
    }
    if (search) {
      out->search_bytes = stack_use(stack, [&] {
        OnigRegion* region = onig_region_new();
        auto* s = reinterpret_cast<const OnigUChar*>(kSubject.data());
        auto* e = s + kSubject.size();
        onig_search(re, s, e, s, e, region, ONIG_OPTION_NONE);
        onig_match(re, s, e, s, region, ONIG_OPTION_NONE);
        onig_region_free(region, 1);
      });
    }
    onig_free(re);
  });
  PatternProbe p = *out;
  p.end = end;
  p.ran = end == ChildEnd::kNormally && p.ran;
  if (!p.ran) p.accepted = false;
  return p;
}

// The node's compile (SplitPattern::compile) and a split of kSubject, in a
// child process, each on a fresh `stack`-byte stack.
PatternProbe probe_tokenizer(const std::string& pattern, std::size_t stack) {
  Shared<PatternProbe> out;
  const ChildEnd end = in_child([&] {
    std::optional<llm::detail::SplitPattern> compiled;
    std::string error;
    out->compile_bytes = stack_use(stack, [&] {
      auto r = llm::detail::SplitPattern::compile(pattern);
      if (r) {
        compiled.emplace(std::move(*r));
      } else {
        error = r.error().message;
      }
    });
    out->accepted = compiled.has_value();
    out->ran = true;
    copy_error(*out, error);
    if (compiled) {
      out->search_bytes = stack_use(stack, [&] {
        std::vector<std::string_view> pieces;
        compiled->split(kSubject, pieces);
      });
    }
  });
  PatternProbe p = *out;
  p.end = end;
  p.ran = end == ChildEnd::kNormally && p.ran;
  if (!p.ran) p.accepted = false;
  return p;
}

// The largest depth in [1, cap] for which `holds` is true, given that it holds
// for every depth below one where it holds; 0 when it does not hold at 1.
std::size_t deepest(std::size_t cap, const std::function<bool(std::size_t)>& holds) {
  if (!holds(1)) return 0;
  std::size_t lo = 1, hi = 2;
  while (hi <= cap && holds(hi)) {
    lo = hi;
    hi *= 2;
  }
  if (hi > cap) {
    if (lo == cap || holds(cap)) return cap;
    hi = cap;
  }
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (holds(mid) ? lo : hi) = mid;
  }
  return lo;
}

bool verbose() { return std::getenv("TOLVEX_STACK_VERBOSE") != nullptr; }

bool chosen(const Shape& shape, const Options& o) {
  return o.shape.empty() || shape.name.find(o.shape) != std::string::npos;
}

// Nesting shapes are searched this deep at most, flat ones this long.
constexpr std::size_t kNestingCap = 1 << 17;
constexpr std::size_t kFlatCap = 1 << 16;

// The deepest depth near `estimate` for which `holds` is true (it holds for
// every depth below one where it holds): a window around the estimate,
// widened until it brackets the answer, then halved.
std::size_t deepest_near(std::size_t estimate, std::size_t cap, const std::function<bool(std::size_t)>& holds) {
  estimate = std::clamp<std::size_t>(estimate, 1, cap);
  std::size_t lo = std::max<std::size_t>(estimate - estimate / 50, 2) - 1,
              hi = std::min(estimate + estimate / 50 + 1, cap);
  while (lo > 1 && !holds(lo)) {
    hi = lo;
    lo = lo * 3 / 4;
  }
  if (!holds(lo)) return 0;
  while (hi < cap && holds(hi)) {
    lo = hi;
    hi = std::min(hi + hi / 4 + 1, cap);
  }
  if (hi == cap && holds(cap)) return cap;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (holds(mid) ? lo : hi) = mid;
  }
  return lo;
}

int run_oniguruma(const std::vector<std::string>& args) {
  auto o = parse_options(args);
  if (!o) return 2;
  // Oniguruma's default parse-depth setting (read in a child, so that this
  // process never initialises the library).
  Shared<unsigned> default_limit;
  in_child([&] {
    init_oniguruma();
    *default_limit = onig_get_parse_depth_limit();
  });
  const unsigned limit = o->parse_depth.value_or(1u << 30);
  // Probes run on a stack large enough for the nesting that fits and a
  // little more (a probe that overflows it does not fit either); the ones
  // that ask only whether a pattern is accepted on a larger one.
  const std::size_t probe_stack = 2 * o->stack;
  const std::size_t large_probe_stack = 16 * o->stack;
  fmt::print("Oniguruma {}, parse-depth setting {} (its default: {}); stack {}\n", onig_version(),
             o->parse_depth ? fmt::to_string(limit) : std::string("out of the way"), *default_limit, kib(o->stack));
  const std::size_t empty = stack_use(probe_stack, [] {});
  fmt::print("an empty call takes {} bytes (the thread's descriptor and TLS)\n", empty);
  fmt::print(
      "per level: compile's stack per level; units: parse-depth units per level (-: not bounded by the setting);\n"
      "deepest: the deepest nesting whose compile fits the stack, checked on a stack of that size (and 2% deeper);\n"
      "compile, search: the stack they take at that nesting (limits: past the child's CPU or memory limit);\n"
      "default: the deepest the default setting accepts\n\n");
  fmt::print("{:<34} {:>9} {:>6} {:>9} {:>17} {:>11} {:>10} {:>9}\n", "shape", "per level", "units", "deepest",
             "checked", "compile", "search", "default");
  for (const Shape& shape : pattern_shapes()) {
    if (!chosen(shape, *o)) continue;
    const std::size_t cap = shape.flat ? kFlatCap : kNestingCap;
    std::map<std::size_t, PatternProbe> seen;
    auto probe = [&](std::size_t depth) -> const PatternProbe& {
      auto it = seen.find(depth);
      if (it == seen.end())
        it = seen.emplace(depth, probe_oniguruma(shape.make(depth), probe_stack, limit, false)).first;
      if (verbose())
        fmt::print(stderr, "  {} at {}: {} {}\n", shape.name, depth,
                   it->second.accepted ? "compiled"
                   : it->second.ran    ? "refused"
                                       : "died",
                   it->second.compile_bytes);
      return it->second;
    };
    auto fits = [&](std::size_t d) {
      const PatternProbe& p = probe(d);
      return p.ran && p.accepted && p.compile_bytes <= o->stack;
    };
    const std::size_t d1 = shape.flat ? 8192 : 128, d2 = 2 * d1;
    if (!probe(d1).accepted || !probe(d2).accepted) {
      const std::size_t d = probe(d1).accepted ? d2 : d1;
      fmt::print("{:<34} not compiled at {}: {}\n", shape.name, d,
                 probe(d).ran                            ? probe(d).error
                 : probe(d).end == ChildEnd::kOverLimits ? "past the child's limits"
                                                         : "overflowed");
      continue;
    }
    const double slope = static_cast<double>(probe(d2).compile_bytes) - static_cast<double>(probe(d1).compile_bytes);
    const double per_level = slope / static_cast<double>(d2 - d1);
    const std::size_t estimate =
        per_level < 1 ? cap
                      : d2 + static_cast<std::size_t>(std::max(0.0, static_cast<double>(o->stack) -
                                                                        static_cast<double>(probe(d2).compile_bytes)) /
                                                      per_level);
    const std::size_t fit = deepest_near(estimate, cap, fits);
    if (fit == 0) {
      fmt::print("{:<34} nothing fits\n", shape.name);
      continue;
    }
    const PatternProbe& at_fit = probe(fit);
    // A search of the deepest that fits (some shapes search in time that
    // grows faster than their nesting: a search past the child's limits is
    // reported as such).
    const PatternProbe searched = probe_oniguruma(shape.make(fit), probe_stack, limit, true);
    const std::string search_text = searched.ran                            ? kib(searched.search_bytes)
                                    : searched.end == ChildEnd::kOverLimits ? std::string("limits")
                                                                            : std::string("died");
    // The deepest that fits compiles on a stack of exactly that size; a
    // little deeper does not.
    auto compiles_on_stack = [&](std::size_t depth) {
      const std::string pattern = shape.make(depth);
      return completes_on(o->stack, [&] {
        init_oniguruma();
        onig_set_parse_depth_limit(limit);
        OnigRegex re = nullptr;
        auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
        if (onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA,
                     nullptr) == ONIG_NORMAL)
          onig_free(re);
      });
    };
    std::string checked = compiles_on_stack(fit) ? "fits" : "OVERFLOWS";
    if (fit < cap) checked += compiles_on_stack(fit + fit / 50 + 8) ? ", +2% too" : ", +2% not";
    // How the parse-depth setting counts this shape, from two small
    // settings, and so the deepest its default accepts (checked).
    auto accepted_under = [&](unsigned setting, std::size_t depth) {
      const PatternProbe p = probe_oniguruma(shape.make(depth), large_probe_stack, setting, false);
      if (verbose())
        fmt::print(stderr, "  {} at {} under {}: {}\n", shape.name, depth, setting,
                   p.accepted ? "compiled"
                   : p.ran    ? "refused"
                              : "died");
      return p.ran && p.accepted;
    };
    const std::size_t small_cap = 4096;
    const std::size_t a64 = deepest(small_cap, [&](std::size_t d) { return accepted_under(64, d); });
    const std::size_t a128 = deepest(small_cap, [&](std::size_t d) { return accepted_under(128, d); });
    std::string units = "-", default_depth = fmt::format(">= {}", cap);
    if (a64 < small_cap && a128 > a64) {
      const double per = 64.0 / static_cast<double>(a128 - a64);
      units = fmt::format("{:.2g}", per);
      const auto predicted =
          static_cast<std::size_t>(static_cast<double>(a64) + static_cast<double>(*default_limit - 64) / per);
      const std::size_t d =
          deepest_near(predicted, cap, [&](std::size_t depth) { return accepted_under(*default_limit, depth); });
      default_depth = fmt::to_string(d);
    } else if (a64 < small_cap) {
      units = default_depth = std::string(1, '?');
    }
    const std::string deepest_text = fit == cap ? fmt::format(">= {}", cap) : fmt::to_string(fit);
    fmt::print("{:<34} {:>7.0f} B {:>6} {:>9} {:>17} {:>11} {:>10} {:>9}\n", shape.name, per_level, units, deepest_text,
               checked, kib(at_fit.compile_bytes), search_text, default_depth);
    std::fflush(stdout);
  }
  return 0;
}

int run_tokenizer(const std::vector<std::string>& args) {
  auto o = parse_options(args);
  if (!o) return 2;
  const std::size_t probe_stack = 8 * o->stack;
  fmt::print("SplitPattern::compile; stack {}; probes on {} stacks\n\n", kib(o->stack), kib(probe_stack));
  fmt::print("{:<34} {:>9} {:>11} {:>11} {:>10}  {}\n", "shape", "deepest", "compile", "split", "on stack",
             "one deeper");
  for (const Shape& shape : pattern_shapes()) {
    if (!chosen(shape, *o)) continue;
    const std::size_t cap = shape.flat ? kFlatCap : kNestingCap;
    std::size_t overflowed = 0;
    const std::size_t accepted = deepest(cap, [&](std::size_t d) {
      const PatternProbe p = probe_tokenizer(shape.make(d), probe_stack);
      if (!p.ran && overflowed == 0) overflowed = d;
      return p.ran && p.accepted;
    });
    if (accepted == 0) {
      fmt::print("{:<34} refused at depth 1\n", shape.name);
      continue;
    }
    const PatternProbe at = probe_tokenizer(shape.make(accepted), probe_stack);
    const std::string pattern = shape.make(accepted);
    const bool fits = completes_on(o->stack, [&] {
      auto r = llm::detail::SplitPattern::compile(pattern);
      if (!r) return;
      std::vector<std::string_view> pieces;
      r->split(kSubject, pieces);
    });
    std::string deeper = "-";
    if (accepted < cap) {
      const PatternProbe p = probe_tokenizer(shape.make(accepted + 1), probe_stack);
      const std::string error = p.error;
      const std::size_t reason = error.rfind(": ");
      deeper = !p.ran       ? std::string(p.end == ChildEnd::kOverLimits ? "past the child's limits"
                                                                         : "overflowed the probe stack")
               : p.accepted ? std::string("accepted")
                            : error.substr(reason == std::string::npos ? 0 : reason + 2);
    }
    const std::string deepest_text = accepted == cap ? fmt::format(">= {}", cap) : fmt::to_string(accepted);
    fmt::print("{:<34} {:>9} {:>11} {:>11} {:>10}  {}{}\n", shape.name, deepest_text, kib(at.compile_bytes),
               kib(at.search_bytes), fits ? "completes" : "OVERFLOWS", deeper,
               overflowed ? fmt::format("  (a probe overflowed at {})", overflowed) : std::string());
    std::fflush(stdout);
  }
  return 0;
}

// ---- libraries ----

struct LibraryCall {
  const char* name;
  std::function<void()> call;
};

// Text of `count` code points cycling through `chars` (UTF-8).
std::string cycle(std::string_view chars, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += chars;
  return s;
}

int run_libraries(const std::vector<std::string>&) {
  const std::size_t probe_stack = 8 * kMiB;
  const std::size_t empty = stack_use(probe_stack, [] {});
  fmt::print("probes on {} stacks; an empty call takes {} bytes (the thread's descriptor and TLS)\n\n",
             kib(probe_stack), empty);
  // Case-mapping worst cases: characters that grow (ß, ŉ, ΐ), depend on their
  // context (final sigma) or the locale (İ), across whole planes.
  const std::string cased = cycle("ÀßŉΐΣαΣ İıǅﬃ𐐀𐐨Ꭰꭰ ", 1 * kMiB);
  const std::string message(1 * kMiB, 'm');
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  common::SigningKey key;
  const std::string stored = "v1$00112233445566778899aabbccddeeff$1000000$" + std::string(64, '0');
  const std::vector<LibraryCall> calls = {
      {"ICU: first case mapping (to_lower, non-ASCII)", [] { (void)common::to_lower("ÀÉÎ"); }},
      {"ICU: first property look-up (is_alphabetic)", [] { (void)common::is_alphabetic(U'é'); }},
      {"ICU: to_lower, 1 MiB of mixed scripts", [&] { (void)common::to_lower(cased); }},
      {"ICU: to_upper, 1 MiB of mixed scripts", [&] { (void)common::to_upper(cased); }},
      {"ICU: properties of every code point",
       [] {
         for (char32_t c = 0; c <= 0x10FFFF; ++c) {
           (void)common::is_alphabetic(c);
           (void)common::is_numeric(c);
           (void)common::is_alphanumeric(c);
           (void)common::is_control(c);
           (void)u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
         }
       }},
      {"OpenSSL: first call (signing_key_from_seed)", [&] { key = common::signing_key_from_seed(seed); }},
      {"OpenSSL: prepare_thread_random on a new thread", [] { (void)common::prepare_thread_random(); }},
      {"OpenSSL: random_bytes, 1 MiB",
       [] {
         std::vector<std::uint8_t> out(1 * kMiB);
         common::random_bytes(out);
       }},
      {"OpenSSL: sha256_hex, 1 MiB", [&] { (void)common::sha256_hex(message); }},
      {"OpenSSL: hash_password", [] { (void)common::hash_password("correct horse battery staple"); }},
      {"OpenSSL: verify_password (1,000,000 rounds)", [&] { (void)common::verify_password("pw", stored); }},
      {"OpenSSL: generate_signing_key (Ed25519)", [] { (void)common::generate_signing_key(); }},
      {"OpenSSL: sign, 1 MiB message (Ed25519)",
       [&] {
         (void)common::sign(key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
       }},
      {"OpenSSL: verify_recovery_key, 12-word phrase",
       [&] {
         (void)common::verify_recovery_key("one two three four five six seven eight nine ten eleven twelve",
                                           common::verifying_key_hex(key));
       }},
  };
  std::size_t worst_icu = 0, worst_ssl = 0;
  for (const LibraryCall& c : calls) {
    const std::size_t used = stack_use(probe_stack, c.call);
    std::size_t& worst = std::string_view(c.name).starts_with("ICU") ? worst_icu : worst_ssl;
    worst = std::max(worst, used);
    fmt::print("{:<52} {:>10}\n", c.name, kib(used));
    std::fflush(stdout);
  }
  fmt::print("\nworst: ICU {}, OpenSSL {} (an empty call: {})\n", kib(worst_icu), kib(worst_ssl), kib(empty));
  return 0;
}

int run_resolve(const std::vector<std::string>& names) {
  const std::size_t probe_stack = 8 * kMiB;
  const std::size_t empty = stack_use(probe_stack, [] {});
  fmt::print("probes on {} stacks; an empty call takes {}\n", kib(probe_stack), kib(empty));
  for (const std::string& name : names) {
    std::string outcome;
    const std::size_t used = stack_use(probe_stack, [&] {
      boost::asio::io_context io;
      boost::asio::ip::tcp::resolver resolver(io);
      boost::system::error_code ec;
      const auto results = resolver.resolve(name, "443", ec);
      outcome = ec ? ec.message() : fmt::format("{} addresses", results.size());
    });
    fmt::print("{:<40} {:>10}  ({})\n", name, kib(used), outcome);
  }
  return 0;
}

}  // namespace
}  // namespace tolvex::tool

int main(int argc, char** argv) {
  using namespace tolvex::tool;
  const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
      {"oniguruma", run_oniguruma},
      {"tokenizer", run_tokenizer},
      {"libraries", run_libraries},
      {"resolve", run_resolve},
  };
  if (argc < 2 || !commands.contains(argv[1])) {
    std::fprintf(stderr,
                 "usage: tolvex-stack oniguruma [--stack-kib N] [--parse-depth D] [--shape TEXT]\n"
                 "       tolvex-stack tokenizer [--stack-kib N] [--shape TEXT]\n"
                 "       tolvex-stack libraries\n"
                 "       tolvex-stack resolve NAME...\n");
    return 2;
  }
  return commands.at(argv[1])(std::vector<std::string>(argv + 2, argv + argc));
}
