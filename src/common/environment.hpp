// Reading environment variables through a seam, so tests hand in their own
// table instead of changing the process environment (setenv is unsafe once
// threads run).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tolvex::common {

// The raw bytes of a variable, or nothing when it is unset. Callers decide
// what to do with text that is not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

EnvLookup process_environment();
EnvLookup environment_from(std::map<std::string, std::string> vars);

// The value when set and valid UTF-8 (an empty value too), else nothing.
std::optional<std::string> env_text(const EnvLookup& env, const std::string& name);

}  // namespace tolvex::common
