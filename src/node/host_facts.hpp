// What the node knows of its machine: the facts read once at start and the
// live telemetry, all from /proc, /sys and /etc below a root directory ("/"
// in the node, a fixture tree in tests). No reader fails: every missing or
// unparsable input takes its fallback silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/time.hpp"

namespace tolvex::node {

struct HostFacts {
  std::string cpu_name;
  std::string gpu_name;
  std::string os_name;
  std::string machine_id;
  std::uint64_t logical_threads = 1;
  std::uint64_t physical_cores = 1;
  std::uint64_t max_threads = 1;
  float vram_total_gb = 1.0f;
  float ram_total_gb = 1.0f;
  bool avx2_supported = false;
  bool fma_supported = false;
};

struct MemoryReading {
  float ram_used_gb = 0;
  float ram_total_gb = 0;
};

struct BatteryReading {
  bool is_charging = true;
  std::optional<std::uint8_t> battery_level_pct;
};

struct TelemetrySnapshot {
  std::string cpu_name;
  std::string gpu_name;
  std::string device_label;
  std::string os_name;
  std::string machine_uuid;
  std::uint64_t cpu_physical_cores = 0;
  std::uint64_t cpu_logical_threads = 0;
  std::uint64_t cpu_allocated_threads = 0;
  double standby_reward_rate_cr_hr = 0;
  std::uint64_t completed_jobs = 0;
  std::uint64_t failed_jobs = 0;
  std::int64_t uptime_seconds = 1;
  float cpu_load_pct = 0;
  float ram_used_gb = 0;
  float ram_total_gb = 0;
  float vram_used_gb = 0;
  float vram_total_gb = 0;
  float gpu_temperature_c = 0;
  float wattage = 0;
  float baseline_idle_watts = 0;
  float reliability_pct = 0;
  std::optional<std::uint8_t> battery_level_pct;
  bool avx2_supported = false;
  bool fma_supported = false;
  bool is_host_busy = false;
  bool is_charging = false;
};
TOLVEX_JSON_RECORD(TelemetrySnapshot);

// Where the readers look. `hardware_threads` stands in for the platform's
// count (CPU affinity, then the cgroup CPU quota under `root`); nothing means
// ask the platform.
struct HostProbe {
  std::filesystem::path root = "/";
  std::optional<std::uint64_t> hardware_threads;
};

HostFacts static_host_facts(const HostProbe& probe = {});
MemoryReading read_memory_gb(const HostProbe& probe = {});
float read_cpu_load(const HostProbe& probe = {});
BatteryReading read_battery(const HostProbe& probe = {});
std::optional<float> read_temperature(const HostProbe& probe = {});
// Threads available to the process: the affinity mask, lowered by a cgroup
// CPU quota; 1 when the platform cannot tell.
std::uint64_t available_threads(const HostProbe& probe = {});

// The node-state values a snapshot reads.
struct TelemetryInputs {
  const HostFacts* host_facts = nullptr;
  std::uint64_t allocated_threads = 0;
  std::uint64_t completed_jobs = 0;
  std::uint64_t failed_jobs = 0;
  common::UtcTime started_at{};
  bool is_seed = false;
};

// The live part of a snapshot: what the pseudo-files say at one moment.
struct HostReadings {
  MemoryReading memory;
  float cpu_load = 0;
  std::optional<float> temperature;
  BatteryReading battery;
};
HostReadings read_host_readings(const HostProbe& probe = {});

TelemetrySnapshot telemetry_snapshot(const TelemetryInputs& inputs, const HostProbe& probe = {});
// The same from readings already taken.
TelemetrySnapshot telemetry_snapshot(const TelemetryInputs& inputs, const HostReadings& readings);

}  // namespace tolvex::node
