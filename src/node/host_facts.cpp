/*
 * Reads the host's CPU, memory, load, temperature, battery and identity from pseudo-files below
 * HostProbe::root and shapes them into a TelemetrySnapshot. static_host_facts is read once, while
 * read_host_readings takes the live values on each call. telemetry_snapshot joins both with the
 * node's job counters and start time, and derives reliability, wattage, the busy flag and the
 * reward rate from the load. available_threads feeds both the reported thread count and the CPU
 * load's divisor. Readers return a fixed fallback or nothing instead of failing.
 */
#include "node/host_facts.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/file_io.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"

namespace tolvex::node {

using json::field;

// The quoted names are the JSON keys each member is written under and read from.
TOLVEX_JSON_RECORD_IMPL(TelemetrySnapshot, "TelemetrySnapshot", field("cpu_name", &TelemetrySnapshot::cpu_name),
                        field("gpu_name", &TelemetrySnapshot::gpu_name),
                        field("device_label", &TelemetrySnapshot::device_label),
                        field("os_name", &TelemetrySnapshot::os_name),
                        field("machine_uuid", &TelemetrySnapshot::machine_uuid),
                        field("cpu_physical_cores", &TelemetrySnapshot::cpu_physical_cores),
                        field("cpu_logical_threads", &TelemetrySnapshot::cpu_logical_threads),
                        field("cpu_allocated_threads", &TelemetrySnapshot::cpu_allocated_threads),
                        field("standby_reward_rate_cr_hr", &TelemetrySnapshot::standby_reward_rate_cr_hr),
                        field("completed_jobs", &TelemetrySnapshot::completed_jobs),
                        field("failed_jobs", &TelemetrySnapshot::failed_jobs),
                        field("uptime_seconds", &TelemetrySnapshot::uptime_seconds),
                        field("cpu_load_pct", &TelemetrySnapshot::cpu_load_pct),
                        field("ram_used_gb", &TelemetrySnapshot::ram_used_gb),
                        field("ram_total_gb", &TelemetrySnapshot::ram_total_gb),
                        field("vram_used_gb", &TelemetrySnapshot::vram_used_gb),
                        field("vram_total_gb", &TelemetrySnapshot::vram_total_gb),
                        field("gpu_temperature_c", &TelemetrySnapshot::gpu_temperature_c),
                        field("wattage", &TelemetrySnapshot::wattage),
                        field("baseline_idle_watts", &TelemetrySnapshot::baseline_idle_watts),
                        field("reliability_pct", &TelemetrySnapshot::reliability_pct),
                        field("battery_level_pct", &TelemetrySnapshot::battery_level_pct),
                        field("avx2_supported", &TelemetrySnapshot::avx2_supported),
                        field("fma_supported", &TelemetrySnapshot::fma_supported),
                        field("is_host_busy", &TelemetrySnapshot::is_host_busy),
                        field("is_charging", &TelemetrySnapshot::is_charging))

namespace {

// Fallbacks are used when the file is missing, is not valid UTF-8 or has no matching line.
constexpr char kCpuFallback[] = "Linux x86_64 Processor";
constexpr char kOsFallback[] = "Debian GNU/Linux 12 (bookworm)";
constexpr char kMachineIdFallback[] = "seed-vps-linux";

// `rel` carries no leading slash: appending an absolute path to `probe.root` would replace the
// root and escape a fixture tree. Unreadable or non-UTF-8 contents yield nothing.
std::optional<std::string> read_text(const HostProbe& probe, std::string_view rel) {
  auto bytes = common::read_file(probe.root / rel);
  if (!bytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Returns views into `text`, so the caller's string must outlive them. "a\r\nb\n" gives {"a",
// "b"}: one trailing '\r' is dropped per line, and a final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Takes an optional '+', then digits only. "-1", "" and "+" give nothing, and so does any value
// past the uint64 range, caught before the multiply would wrap.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The value is rejected when v*10+d would exceed the maximum, tested without overflowing.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// std::from_chars rejects a leading '+', so one is stripped unless a sign follows it ("+-1" stays
// and fails). The whole string must be consumed: "45.0C" gives nothing.
std::optional<float> parse_f32(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds to one or two decimals, e.g. 45.678 becomes 45.7 or 45.68.
float round1(float x) { return std::round(x * 10.0f) / 10.0f; }
float round2(float x) { return std::round(x * 100.0f) / 100.0f; }

// "model name\t: Example CPU" yields "Example CPU": the text after the first colon, cut at any
// later colon and trimmed. Only the first matching line counts.
std::string read_cpu_name(const HostProbe& probe) {
  auto text = read_text(probe, "proc/cpuinfo");
  if (!text) return kCpuFallback;
  for (auto line : lines_of(*text)) {
    if (!line.starts_with("model name")) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    value = value.substr(0, value.find(':'));
    return std::string(common::trim(value));
  }
  return kCpuFallback;
}

// PRETTY_NAME="Example OS 1" yields Example OS 1: repeated keys and every surrounding quote are
// stripped.
std::string read_os_name(const HostProbe& probe) {
  auto text = read_text(probe, "etc/os-release");
  if (!text) return kOsFallback;
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (auto line : lines_of(*text)) {
    if (!line.starts_with(kKey)) continue;
    while (line.starts_with(kKey)) line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    return std::string(line);
  }
  return kOsFallback;
}

// The tightest cgroup CPU quota on the way from the process's cgroup to the
// root, in whole CPUs (at least 1); nothing when there is none.
std::optional<std::uint64_t> cgroup_cpu_quota(const HostProbe& probe) {
  // Holds the smallest quota/period ratio seen across cgroup v2 and v1 files.
  std::optional<double> best;
  auto consider = [&](double quota, double period) {
    if (quota > 0 && period > 0) {
      double cpus = quota / period;
      if (!best || cpus < *best) best = cpus;
    }
  };
  if (auto cgroups = read_text(probe, "proc/self/cgroup")) {
    for (auto line : lines_of(*cgroups)) {
      // Only the unified (v2) hierarchy line "0::<path>" is followed.
      if (!line.starts_with("0::")) continue;
      std::filesystem::path rel = std::string(line.substr(3));
      // Walks from the process's cgroup up to the root. For "/a/b" it reads sys/fs/cgroup/a/b,
      // then sys/fs/cgroup/a, then sys/fs/cgroup itself, and stops once the path is "/".
      for (;;) {
        auto dir = std::filesystem::path("sys/fs/cgroup") / rel.relative_path();
        if (auto max = read_text(probe, (dir / "cpu.max").native())) {
          auto words = common::split_white_space(*max);
          // "max 100000" means no limit; "50000 100000" gives 0.5 CPUs.
          if (words.size() == 2 && words[0] != "max") {
            auto q = parse_u64(words[0]);
            auto p = parse_u64(words[1]);
            if (q && p) consider(static_cast<double>(*q), static_cast<double>(*p));
          }
        }
        auto parent = rel.parent_path();
        if (rel.relative_path().empty() || parent == rel) break;
        rel = parent;
      }
    }
  }
  // The cgroup v1 pair is considered as well, and the smaller of the two limits wins.
  auto quota = read_text(probe, "sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto period = read_text(probe, "sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (quota && period) {
    auto q = parse_u64(common::trim(*quota));  // "-1" (no quota) does not parse
    auto p = parse_u64(common::trim(*period));
    if (q && p) consider(static_cast<double>(*q), static_cast<double>(*p));
  }
  if (!best) return std::nullopt;
  // Truncated to whole CPUs but never below 1, so 0.5 gives 1 and 2.5 gives 2.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(*best), 1);
}

}  // namespace

std::uint64_t available_threads(const HostProbe& probe) {
  // An explicit count in the probe skips both the affinity and the cgroup lookups.
  if (probe.hardware_threads) return *probe.hardware_threads;
  std::uint64_t threads = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) threads = static_cast<std::uint64_t>(CPU_COUNT(&set));
  // An affinity call that fails or counts zero gives 1 with no quota applied, so callers never
  // divide by zero.
  if (threads == 0) return 1;
  if (auto quota = cgroup_cpu_quota(probe)) threads = std::min(threads, *quota);
  return threads;
}

MemoryReading read_memory_gb(const HostProbe& probe) {
  auto meminfo = read_text(probe, "proc/meminfo");
  // Without meminfo the reading is 0.2 GB used of 1.0 GB.
  if (!meminfo) return {0.2f, 1.0f};
  std::uint64_t mem_total = 0;
  std::uint64_t mem_available = 0;
  for (auto line : lines_of(*meminfo)) {
    auto words = common::split_white_space(line);
    auto second = [&](std::uint64_t fallback) {
      if (words.size() < 2) return fallback;
      return parse_u64(words[1]).value_or(fallback);
    };
    // meminfo values are in kB. A malformed line falls back to 1048576 kB (1.0 GB after the
    // division below) or 524288 kB.
    if (line.starts_with("MemTotal:")) mem_total = second(1'048'576);
    if (line.starts_with("MemAvailable:")) mem_available = second(524'288);
  }
  if (mem_total == 0) return {0.2f, 1.0f};
  const double host_bytes = static_cast<double>(mem_total) * 1024.0;

  // A container limit; the files hold a huge value (or "max") when there is none.
  std::optional<float> limit;
  // The first accepted candidate wins. A missing file, "max" or 0 moves on to the next one.
  for (const char* rel : {"sys/fs/cgroup/memory.max", "proc/1/root/sys/fs/cgroup/memory.max",
                          "sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    auto text = read_text(probe, rel);
    if (!text) continue;
    auto v = parse_u64(common::trim(*text));
    if (!v || *v == 0) continue;
    // Below 64 GiB always counts; above it only when it actually limits this
    // host, so a machine with more memory still reports its limit.
    bool accepted = *v < (std::uint64_t{1} << 36) || static_cast<double>(*v) < host_bytes;
    if (!accepted) continue;
    limit = static_cast<float>(static_cast<double>(*v) / 1073741824.0);
    break;
  }

  // kB divided by 1048576 gives GiB, e.g. 16777216 kB is 16.0.
  const float host_total = static_cast<float>(static_cast<double>(mem_total) / 1048576.0);
  const float available = static_cast<float>(static_cast<double>(mem_available) / 1048576.0);
  // Memory above 64 GiB is reported as it is.
  const float total = limit ? *limit : host_total;
  // Used memory comes from the host's figures even under a container limit, then is capped by it.
  // A 16 GiB host with 10 GiB available and a 4 GiB limit reports 4.0 used of 4.0.
  float used = std::max(host_total - available, 0.1f);
  used = std::min(used, total);
  return {round2(used), round1(total)};
}

float read_cpu_load(const HostProbe& probe) {
  // A missing or unparsable load average counts as 2.0.
  float load = 2.0f;
  if (auto text = read_text(probe, "proc/loadavg")) {
    auto words = common::split_white_space(*text);
    if (!words.empty()) load = parse_f32(words[0]).value_or(2.0f);
  }
  float threads = static_cast<float>(available_threads(probe));
  // The 1-minute load over available threads as a percentage, so 0.5 on 4 threads gives 12.5,
  // clamped to 1..100.
  float pct = load / threads * 100.0f;
  if (std::isnan(pct)) pct = 1.0f;
  pct = std::min(std::max(pct, 1.0f), 100.0f);
  return round1(pct);
}

BatteryReading read_battery(const HostProbe& probe) {
  std::string dir = "sys/class/power_supply/BAT0";
  auto status = read_text(probe, dir + "/status");
  // BAT0 is tried first, then "battery", and capacity is read from whichever directory had a
  // status.
  if (!status) {
    dir = "sys/class/power_supply/battery";
    status = read_text(probe, dir + "/status");
  }
  // No battery reads as charging with no level.
  if (!status) return {true, std::nullopt};
  BatteryReading b;
  auto s = common::trim(*status);
  // A full battery counts as charging, and any other status as not charging.
  b.is_charging = s == "Full" || s == "Charging";
  if (auto cap = read_text(probe, dir + "/capacity")) {
    auto v = parse_u64(common::trim(*cap));
    // Values above 255 would not fit the uint8 and are dropped.
    if (v && *v <= 255) b.battery_level_pct = static_cast<std::uint8_t>(*v);
  }
  return b;
}

std::optional<float> read_temperature(const HostProbe& probe) {
  for (const char* rel : {"sys/class/thermal/thermal_zone0/temp", "sys/class/hwmon/hwmon0/temp1_input",
                          "sys/class/hwmon/hwmon1/temp1_input"}) {
    auto text = read_text(probe, rel);
    if (!text) continue;
    auto v = parse_f32(common::trim(*text));
    if (!v) continue;
    // Readings above 1000 are taken as millidegrees, so 45000 becomes 45.0. A result outside
    // 10..120 moves on to the next source.
    float t = *v > 1000.0f ? *v / 1000.0f : *v;
    if (t >= 10.0f && t <= 120.0f) return round1(t);
  }
  return std::nullopt;
}

HostFacts static_host_facts(const HostProbe& probe) {
  HostFacts f;
  f.ram_total_gb = std::max(read_memory_gb(probe).ram_total_gb, 1.0f);
  f.logical_threads = available_threads(probe);
  // Physical cores are estimated as half the threads, at least 1, so 1 thread gives 1 core.
  f.physical_cores = std::max<std::uint64_t>(f.logical_threads / 2, 1);
  f.max_threads = f.logical_threads;
  // Must run before __builtin_cpu_supports, which reads the data it fills.
  __builtin_cpu_init();
  f.avx2_supported = __builtin_cpu_supports("avx2");
  f.fma_supported = __builtin_cpu_supports("fma");
  f.cpu_name = read_cpu_name(probe);
  f.os_name = read_os_name(probe);
  if (auto id = read_text(probe, "etc/machine-id"))
    f.machine_id = std::string(common::trim(*id));
  else
    f.machine_id = kMachineIdFallback;
  // The GPU name and VRAM are fixed values, not read from the host.
  f.gpu_name = "System Unified Memory";
  f.vram_total_gb = 1.0f;
  return f;
}

HostReadings read_host_readings(const HostProbe& probe) {
  HostReadings r;
  r.memory = read_memory_gb(probe);
  r.cpu_load = read_cpu_load(probe);
  r.temperature = read_temperature(probe);
  r.battery = read_battery(probe);
  return r;
}

TelemetrySnapshot telemetry_snapshot(const TelemetryInputs& in, const HostProbe& probe) {
  return telemetry_snapshot(in, read_host_readings(probe));
}

TelemetrySnapshot telemetry_snapshot(const TelemetryInputs& in, const HostReadings& readings) {
  // `in.host_facts` must be set, since it is dereferenced without a check.
  const HostFacts& h = *in.host_facts;
  TelemetrySnapshot s;
  const MemoryReading& m = readings.memory;
  const float load = readings.cpu_load;
  // Without a sensor, the temperature is derived from the load, so 40% gives 46.0.
  s.gpu_temperature_c = readings.temperature.value_or(round1(load * 0.25f + 36.0f));
  const BatteryReading& b = readings.battery;
  std::uint64_t c = in.completed_jobs;
  std::uint64_t f = in.failed_jobs;
  // No jobs yet reads as 100%. Otherwise 2 done and 1 failed gives 666.67, rounded to 667, then
  // 66.7.
  if (c + f == 0)
    s.reliability_pct = 100.0f;
  else
    s.reliability_pct =
        static_cast<float>(std::round(static_cast<double>(c) / static_cast<double>(c + f) * 1000.0)) / 10.0f;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(common::utc_now() - in.started_at).count();
  // At least 1, so a clock step backwards or an instant snapshot never reports zero or negative.
  s.uptime_seconds = std::max<std::int64_t>(elapsed, 1);
  // The label shows a literal 1.0 for VRAM and the current total RAM.
  s.device_label = fmt::format("{} / {} ({:.1f} GB VRAM, {:.1f} GB RAM)", h.cpu_name, h.gpu_name, 1.0f, m.ram_total_gb);
  s.baseline_idle_watts = 12.0f;
  // Zero on a seed or above 25% load. Otherwise the expression evaluates to 0.0144.
  s.standby_reward_rate_cr_hr =
      load > 25.0f || in.is_seed ? 0.0 : std::round(12.0 / 1000.0 * 0.12 * 10.0 * 10000.0) / 10000.0;
  // 50% load gives 20.0 W.
  s.wattage = round1(load * 0.2f + 10.0f);
  s.is_host_busy = load > 25.0f;
  s.cpu_name = h.cpu_name;
  s.gpu_name = h.gpu_name;
  s.os_name = h.os_name;
  s.machine_uuid = h.machine_id;
  s.cpu_physical_cores = h.physical_cores;
  // The reported logical thread count is max_threads, which static_host_facts sets equal to
  // logical_threads.
  s.cpu_logical_threads = h.max_threads;
  s.cpu_allocated_threads = in.allocated_threads;
  s.completed_jobs = c;
  s.failed_jobs = f;
  s.cpu_load_pct = load;
  s.ram_used_gb = m.ram_used_gb;
  s.ram_total_gb = m.ram_total_gb;
  // VRAM use mirrors RAM use.
  s.vram_used_gb = m.ram_used_gb;
  s.vram_total_gb = h.vram_total_gb;
  s.battery_level_pct = b.battery_level_pct;
  s.is_charging = b.is_charging;
  s.avx2_supported = h.avx2_supported;
  s.fma_supported = h.fma_supported;
  return s;
}

}  // namespace tolvex::node
