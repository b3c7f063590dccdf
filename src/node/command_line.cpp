/*
 * Settles the start settings by plain scans of the argument list. has_flag answers the mode
 * switches and value_flag finds the first occurrence of a value flag. Each settle_ function then
 * falls back from the flag to an environment variable to a built-in default.
 */
#include "node/command_line.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "seed/seed_roads.hpp"

namespace tolvex::node {
namespace {

bool has_flag(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::find(words.begin(), words.end(), a) != words.end();
  });
}

struct ValueFlag {
  bool present = false;
  std::optional<std::string> value;  // absent when the flag is the last argument
};

ValueFlag value_flag(const std::vector<std::string>& args, std::string_view word) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != word) continue;
    if (i + 1 < args.size()) return {true, args[i + 1]};
    return {true, std::nullopt};
  }
  return {};
}

}  // namespace

// The values are positional, in StartModes' field order: self_test, headless, seed.
StartModes settle_modes(const std::vector<std::string>& args) {
  return {has_flag(args, {"--demo", "--self-test"}), has_flag(args, {"--cli", "--headless"}),
          has_flag(args, {"--seed-node", "--seed"})};
}

std::string settle_data_dir(const std::vector<std::string>& args, const common::EnvLookup& env) {
  auto flag = value_flag(args, "--data-dir");
  // A present flag decides even when it has no value, so TOLVEX_DATA_DIR is then ignored. An empty
  // value is returned as it is.
  if (flag.present) return flag.value.value_or(kDefaultDataDir);
  return common::env_text(env, "TOLVEX_DATA_DIR").value_or(kDefaultDataDir);
}

std::uint16_t settle_port(const std::vector<std::string>& args, const common::EnvLookup& env) {
  auto flag = value_flag(args, "--port");
  std::optional<std::string> text;
  if (flag.present)
    text = flag.value;
  else
    text = common::env_text(env, "TOLVEX_PORT");
  // Absent and unparsable text both give kNodePort, so "--port 70000" and "--port abc" end on the
  // default. Once the flag is present, the environment is not consulted.
  if (!text) return seed::kNodePort;
  return parse_port_text(*text).value_or(seed::kNodePort);
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after every digit, so v stays at most 655359 and cannot wrap; "65536" fails
    // on its last digit. Leading zeros pass, so "0080" is 80. "0" yields 0, and a lone "+" yields
    // nothing.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::vector<std::filesystem::path> dashboard_candidates(const std::filesystem::path& exe_dir) {
  return {"./apps/desktop/dist",
          "./apps/website",
          "./dist",
          exe_dir / "apps/desktop/dist",
          exe_dir / "apps/website",
          exe_dir / "dist",
          exe_dir / "../../apps/desktop/dist"};
}

std::filesystem::path settle_dashboard_dir(const std::vector<std::string>& args, const common::EnvLookup& env,
                                           const std::filesystem::path& exe_dir,
                                           const std::filesystem::path& probe_base) {
  auto flag = value_flag(args, "--dist-dir");
  if (flag.present) return flag.value ? std::filesystem::path(*flag.value) : kDefaultDashboardDir;
  if (auto v = common::env_text(env, "TOLVEX_DIST_DIR")) return *v;
  for (const auto& candidate : dashboard_candidates(exe_dir)) {
    // An absolute candidate, or any candidate when there is no probe base, is checked as it
    // stands. The candidate is returned rather than the probe, so a relative result stays
    // relative.
    auto probe = candidate.is_absolute() || probe_base.empty() ? candidate : probe_base / candidate;
    struct stat st {};
    // Any kind of entry counts; stat follows links, so a dangling link does not.
    if (::stat((probe / "index.html").c_str(), &st) == 0) return candidate;
  }
  return kDefaultDashboardDir;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  // Reads Linux's /proc link. Any error, or a target with no parent, gives ".".
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

}  // namespace tolvex::node
