// Option parsing shared by the tolvex-llm sub-commands: "--name value" pairs
// and positional arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::tool {

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;

  // Returns nothing (after printing why) on an unknown option or a missing value.
  static std::optional<Args> parse(const std::vector<std::string>& args, const std::vector<std::string>& known) {
    Args a;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s.rfind("--", 0) == 0) {
        const std::string name = s.substr(2);
        bool ok = false;
        for (const auto& k : known) ok |= k == name;
        if (!ok || i + 1 >= args.size()) {
          std::fprintf(stderr, "%s option --%s\n", ok ? "missing value for" : "unknown", name.c_str());
          return std::nullopt;
        }
        a.options[name] = args[++i];
      } else {
        a.positional.push_back(s);
      }
    }
    return a;
  }
  std::optional<std::string> get(const std::string& k) const {
    auto it = options.find(k);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  // Missing: fallback; malformed: nothing.
  std::optional<std::uint64_t> number(const std::string& k, std::uint64_t fallback) const {
    auto v = get(k);
    if (!v) return fallback;
    try {
      std::size_t used = 0;
      unsigned long long n = std::stoull(*v, &used);
      if (used != v->size()) throw 0;
      return n;
    } catch (...) {
      std::fprintf(stderr, "--%s needs a number\n", k.c_str());
      return std::nullopt;
    }
  }
};

}  // namespace tolvex::tool
