// The start settings: modes, data directory, dashboard directory and port,
// settled from the argument list and the environment. Pure functions apart
// from the file-system look-ups of the dashboard candidates.
//
// A flag matches only an argument that is exactly that word, wherever it
// stands (the program name and flag values included). A value flag counts at
// its first occurrence and takes the next argument, whatever it is; as the
// last argument it gives the built-in default without consulting the
// environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"

namespace tolvex::node {

inline constexpr char kDefaultDataDir[] = "./tolvex_data";
inline constexpr char kDefaultDashboardDir[] = "./apps/desktop/dist";

struct StartModes {
  bool self_test = false;
  bool headless = false;
  bool seed = false;
  bool operator==(const StartModes&) const = default;
};

StartModes settle_modes(const std::vector<std::string>& args);
std::string settle_data_dir(const std::vector<std::string>& args, const common::EnvLookup& env);
std::uint16_t settle_port(const std::vector<std::string>& args, const common::EnvLookup& env);

// "--dist-dir", TOLVEX_DIST_DIR, else the first candidate holding an
// "index.html" entry (relative candidates are looked up under `probe_base`,
// the current directory unless a test says otherwise), else the default.
std::filesystem::path settle_dashboard_dir(const std::vector<std::string>& args, const common::EnvLookup& env,
                                           const std::filesystem::path& exe_dir,
                                           const std::filesystem::path& probe_base = {});

// The seven dashboard candidates in their order.
std::vector<std::filesystem::path> dashboard_candidates(const std::filesystem::path& exe_dir);

// The directory of the running executable; "." when unknown.
std::filesystem::path executable_dir();

// An unsigned 16-bit decimal: an optional single "+", then ASCII digits only.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace tolvex::node
