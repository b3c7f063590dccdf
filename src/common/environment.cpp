/*
 * Returns lookups that read either the live process environment or a fixed map, plus a helper that
 * keeps only UTF-8 values.
 */
#include "common/environment.hpp"

#include <cstdlib>

#include "common/unicode.hpp"

namespace tolvex::common {

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup environment_from(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so each lookup holds its own copy for its lifetime.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> env_text(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  // Unset and non-UTF-8 values both yield nothing.
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace tolvex::common
