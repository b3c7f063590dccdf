/*
 * Exercises the host fact readers against a scratch directory laid out like a Linux root, so file
 * parsing, fallbacks and clamps are checked without the real machine. A HostProbe pairs that root
 * with an optional thread count, and each reader takes it. static_host_facts and
 * telemetry_snapshot build on those readers. The tables pin the figures produced from given file
 * contents, and what is reported when a file is missing or unreadable.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "node/host_facts.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

using testing::put;
using testing::TempDir;

// Fixes the thread count at four unless a case gives one, so load percentages do not depend on the
// test machine.
HostProbe probe_of(const TempDir& dir, std::uint64_t threads = 4) { return HostProbe{dir.path, threads}; }

TEST(HostFacts, MemoryTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    float used;
    float total;
  };
  const std::string meminfo16 = "MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    8192000 kB\n";
  // Sizes are kB divided by 2^20 to get GiB: 16384000 kB gives a total of 15.625, shown as 15.6,
  // and used is total minus 8192000 kB available, so 7.8125, shown as 7.81. A cgroup limit
  // replaces the total and caps used, so a 64 MiB limit gives 0.0625: total 0.1, used 0.06. Under
  // the 96 GiB limit, used stays at 256 − 224 = 32.
  const Case cases[] = {
      {"no meminfo", {}, 0.2f, 1.0f},
      {"host memory", {{"proc/meminfo", meminfo16}}, 7.81f, 15.6f},
      {"CRLF lines", {{"proc/meminfo", "MemTotal: 16384000 kB\r\nMemAvailable: 8192000 kB\r\n"}}, 7.81f, 15.6f},
      {"no MemTotal", {{"proc/meminfo", "MemAvailable: 8192000 kB\n"}}, 0.2f, 1.0f},
      {"no MemAvailable: used is the total", {{"proc/meminfo", "MemTotal: 16384000 kB\n"}}, 15.63f, 15.6f},
      {"unparsable MemTotal takes 1 GiB", {{"proc/meminfo", "MemTotal: lots\nMemAvailable: 0 kB\n"}}, 1.0f, 1.0f},
      {"cgroup v1 limit after max",
       {{"proc/meminfo", meminfo16},
        {"sys/fs/cgroup/memory.max", "max\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"}},
       2.0f,
       2.0f},
      {"no-limit sentinel ignored",
       {{"proc/meminfo", meminfo16}, {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712"}},
       7.81f,
       15.6f},
      {"init's cgroup view",
       {{"proc/meminfo", meminfo16}, {"proc/1/root/sys/fs/cgroup/memory.max", "4294967296"}},
       4.0f,
       4.0f},
      {"64 MiB container: used cut to the total before rounding",
       {{"proc/meminfo", meminfo16}, {"sys/fs/cgroup/memory.max", "67108864"}},
       0.06f,
       0.1f},
      // Memory above 64 GiB is reported as it is, not as 1 GiB.
      {"128 GiB host", {{"proc/meminfo", "MemTotal: 134217728 kB\nMemAvailable: 67108864 kB\n"}}, 64.0f, 128.0f},
      {"96 GiB limit on a 256 GiB host",
       {{"proc/meminfo", "MemTotal: 268435456 kB\nMemAvailable: 234881024 kB\n"},
        {"sys/fs/cgroup/memory.max", "103079215104"}},
       32.0f,
       96.0f},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, content] : c.files) put(dir.path, rel, content);
    auto m = read_memory_gb(probe_of(dir));
    EXPECT_FLOAT_EQ(m.ram_used_gb, c.used) << c.name;
    EXPECT_FLOAT_EQ(m.ram_total_gb, c.total) << c.name;
  }
}

TEST(HostFacts, CpuLoadTable) {
  struct Case {
    const char* loadavg;  // nullptr: no file
    std::uint64_t threads;
    float pct;
  };
  // Load is the first loadavg figure divided by threads, as a percent clamped to 1..100. So 8.00
  // over 4 gives 200, cut to 100; 0.01 over 16 gives 0.0625, raised to 1; and 1.10 over 4 gives
  // 27.5. A missing file or a word reads as 50, and nan reads as 1.
  const Case cases[] = {
      {"8.00 4.00 2.00 1/100 123", 4, 100.0f}, {"0.01 0.1 0.1 1/1 1", 16, 1.0f}, {"1.10 1 1 1/1 1", 4, 27.5f},
      {nullptr, 4, 50.0f},                      {"busy 1 1", 4, 50.0f},          {"nan 1 1", 4, 1.0f},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.loadavg) put(dir.path, "proc/loadavg", c.loadavg);
    EXPECT_FLOAT_EQ(read_cpu_load(probe_of(dir, c.threads)), c.pct) << (c.loadavg ? c.loadavg : "(none)");
  }
}

TEST(HostFacts, BatteryAndTemperature) {
  {
    TempDir dir;
    // With no power supply or thermal files, the battery reads as charging with no level, and
    // there is no temperature.
    auto b = read_battery(probe_of(dir));
    EXPECT_TRUE(b.is_charging);
    EXPECT_EQ(b.battery_level_pct, std::nullopt);
    EXPECT_EQ(read_temperature(probe_of(dir)), std::nullopt);
  }
  {
    TempDir dir;
    put(dir.path, "sys/class/power_supply/battery/status", "Discharging\n");
    put(dir.path, "sys/class/power_supply/battery/capacity", "87\n");
    put(dir.path, "sys/class/thermal/thermal_zone0/temp", "5000\n");   // 5 °C: rejected
    put(dir.path, "sys/class/hwmon/hwmon0/temp1_input", "121.0");      // too hot: rejected
    put(dir.path, "sys/class/hwmon/hwmon1/temp1_input", "45500\n");
    auto b = read_battery(probe_of(dir));
    EXPECT_FALSE(b.is_charging);
    EXPECT_EQ(b.battery_level_pct, 87);
    // 45500 is read as millidegrees, giving 45.5; the two rejected readings are skipped, and
    // hwmon1 supplies the result.
    EXPECT_EQ(read_temperature(probe_of(dir)), 45.5f);
  }
  {
    TempDir dir;
    put(dir.path, "sys/class/power_supply/BAT0/status", " Full ");
    put(dir.path, "sys/class/power_supply/BAT0/capacity", "300");
    put(dir.path, "sys/class/power_supply/battery/capacity", "50");
    auto b = read_battery(probe_of(dir));
    EXPECT_TRUE(b.is_charging);
    // BAT0 is read rather than the battery supply: its padded Full status counts as charging, and
    // its capacity of 300 gives no level instead of the other supply's 50.
    EXPECT_EQ(b.battery_level_pct, std::nullopt);
  }
}

TEST(HostFacts, StaticFactsFromFixtureAndFallbacks) {
  {
    TempDir dir;
    put(dir.path, "proc/cpuinfo",
        "processor\t: 0\nmodel name without colon\nmodel name\t: Example CPU @ 3.0GHz: rev 2\nmodel name\t: Other\n");
    put(dir.path, "etc/os-release", "NAME=x\nPRETTY_NAME=PRETTY_NAME=\"\"Example OS 'one'\"\nPRETTY_NAME=Later\n");
    put(dir.path, "etc/machine-id", "  abc123\n");
    put(dir.path, "proc/meminfo", "MemTotal: 524288 kB\nMemAvailable: 0 kB\n");
    auto f = static_host_facts(probe_of(dir, 12));
    // The first model name line with a colon is used, and its value stops at the next colon. The
    // first PRETTY_NAME line wins over Later, and its double quotes and repeated key prefix are
    // dropped.
    EXPECT_EQ(f.cpu_name, "Example CPU @ 3.0GHz");
    EXPECT_EQ(f.os_name, "Example OS 'one'");
    EXPECT_EQ(f.machine_id, "abc123");
    EXPECT_EQ(f.logical_threads, 12u);
    // Physical cores are half the logical threads; the next block shows one thread still gives one
    // core.
    EXPECT_EQ(f.physical_cores, 6u);
    EXPECT_EQ(f.max_threads, 12u);
    EXPECT_EQ(f.gpu_name, "System Unified Memory");
    EXPECT_FLOAT_EQ(f.vram_total_gb, 1.0f);
    EXPECT_FLOAT_EQ(f.ram_total_gb, 1.0f);  // 0.5 GiB raised to 1.0
  }
  {
    TempDir dir;
    put(dir.path, "etc/machine-id", "");
    auto f = static_host_facts(probe_of(dir, 1));
    // Missing cpuinfo and os-release fall back to fixed names; an empty machine-id stays empty,
    // and only an absent file gives the fixed id below.
    EXPECT_EQ(f.cpu_name, "Linux x86_64 Processor");
    EXPECT_EQ(f.os_name, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(f.machine_id, "");
    EXPECT_EQ(f.physical_cores, 1u);
  }
  {
    TempDir dir;
    EXPECT_EQ(static_host_facts(probe_of(dir, 2)).machine_id, "seed-vps-linux");
  }
}

TEST(HostFacts, CgroupCpuQuotaLimitsThreads) {
  TempDir dir;
  // Ask the platform (affinity), then cap it by the tightest quota on the way up.
  HostProbe probe{dir.path, std::nullopt};
  const auto unlimited = available_threads(probe);
  ASSERT_GE(unlimited, 1u);
  put(dir.path, "proc/self/cgroup", "0::/app/worker\n");
  put(dir.path, "sys/fs/cgroup/app/worker/cpu.max", "max 100000\n");
  put(dir.path, "sys/fs/cgroup/app/cpu.max", "150000 100000\n");
  // 150000 over a 100000 period is 1.5 CPUs, which gives one thread.
  EXPECT_EQ(available_threads(probe), 1u);
  put(dir.path, "sys/fs/cgroup/app/cpu.max", "max 100000\n");
  EXPECT_EQ(available_threads(probe), unlimited);
  put(dir.path, "sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n");
  put(dir.path, "sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(available_threads(probe), 1u);  // half a CPU still gives one thread
}

TEST(Telemetry, SnapshotFigures) {
  struct Case {
    const char* loadavg;
    bool is_seed;
    std::uint64_t completed, failed;
    float wattage, temperature, reliability;
    bool busy;
    double standby;
  };
  // Reliability is completed jobs over completed plus failed, as a percent, so 2 and 1 give 66.7,
  // and no jobs give 100. A 1.60 load on four threads marks the host busy; the standby rate is
  // zero when busy and for a seed.
  const Case cases[] = {
      {"1.60 1 1", false, 0, 0, 18.0f, 46.0f, 100.0f, true, 0.0},
      {"0.04 1 1", false, 2, 1, 10.2f, 36.3f, 66.7f, false, 0.0144},
      {"0.04 1 1", true, 1, 0, 10.2f, 36.3f, 100.0f, false, 0.0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir.path, "proc/loadavg", c.loadavg);
    put(dir.path, "proc/meminfo", "MemTotal: 16384000 kB\nMemAvailable: 8192000 kB\n");
    HostFacts facts = static_host_facts(probe_of(dir));
    facts.cpu_name = "CPU";
    TelemetryInputs in{&facts, 3, c.completed, c.failed, common::utc_now(), c.is_seed};
    auto s = telemetry_snapshot(in, probe_of(dir));
    EXPECT_FLOAT_EQ(s.wattage, c.wattage) << c.loadavg;
    EXPECT_FLOAT_EQ(s.gpu_temperature_c, c.temperature) << c.loadavg;
    EXPECT_FLOAT_EQ(s.reliability_pct, c.reliability) << c.loadavg;
    EXPECT_EQ(s.is_host_busy, c.busy) << c.loadavg;
    EXPECT_DOUBLE_EQ(s.standby_reward_rate_cr_hr, c.standby) << c.loadavg;
    EXPECT_EQ(s.device_label, "CPU / System Unified Memory (1.0 GB VRAM, 15.6 GB RAM)");
    // Even with a start time of now, uptime reports one second.
    EXPECT_EQ(s.uptime_seconds, 1);
    EXPECT_FLOAT_EQ(s.vram_used_gb, s.ram_used_gb);
    EXPECT_EQ(s.cpu_allocated_threads, 3u);
    EXPECT_FLOAT_EQ(s.baseline_idle_watts, 12.0f);
  }
}

TEST(Telemetry, JsonKeysAndWidenedFloats) {
  TelemetrySnapshot s;
  s.cpu_load_pct = 0.4f;
  s.battery_level_pct = std::nullopt;
  auto v = json::to_value(s);
  ASSERT_TRUE(v.find("battery_level_pct"));
  EXPECT_TRUE(v.find("battery_level_pct")->is_null());
  // The float is widened to double before printing, so 0.4f shows its full binary value.
  EXPECT_EQ(v.find("cpu_load_pct")->dump(), "0.4000000059604645");
  EXPECT_EQ(v.as_object().size(), 26u);
}

}  // namespace
}  // namespace tolvex::node
