// The body progress rule on a clock of its own, at the server's real limits
// (a 15 s window, 60 KiB in each): bodies of many shapes over many minutes,
// decided at once.
#include "server/body_progress.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tolvex::server {
namespace {

using namespace std::chrono_literals;
using Clock = BodyProgress::Clock;

constexpr std::uint64_t kWindowBytes = 60 * 1024;
constexpr std::uint64_t kFrontLoad = (16u << 20) - (64u << 10);

// One read as the server records it: `bytes` at `at` seconds after the body's
// start, after `paused` seconds of waiting for budget room (the read itself
// came at at - paused).
struct Arrival {
  double at;
  std::uint64_t bytes;
  double paused = 0;
};

struct Outcome {
  std::optional<double> cut_at;  // seconds after the start; none when every arrival came in time
  std::uint64_t read = 0;
};

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Feeds the arrivals in order; a read that comes at or after the deadline is
// not made: the reading ended at the deadline.
Outcome run(const std::vector<Arrival>& arrivals) {
  const Clock::time_point start{};
  BodyProgress progress(start, 15s, kWindowBytes);
  Outcome out;
  for (const Arrival& a : arrivals) {
    const auto deadline = progress.deadline();
    if (start + seconds(a.at - a.paused) >= deadline) {
      out.cut_at = std::chrono::duration<double>(deadline - start).count();
      return out;
    }
    if (a.paused > 0) progress.pause(seconds(a.paused));
    progress.arrived(start + seconds(a.at), a.bytes);
    out.read += a.bytes;
  }
  return out;
}

// `bytes` every `every` seconds from `from` until `until` (exclusive).
void steady(std::vector<Arrival>& out, double from, double until, double every, std::uint64_t bytes) {
  for (double t = from; t < until - 1e-9; t += every) out.push_back({t, bytes});
}

TEST(BodyProgress, BodiesOfManyShapes) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::optional<double> cut_from, cut_to;  // none: read whole
  };
  std::vector<Case> cases;
  {
    Case c{"steady, a little above the minimum, for ten minutes", {}, {}, {}};
    steady(c.arrivals, 0, 600, 1, 4608);
    cases.push_back(std::move(c));
  }
  {
    Case c{"steady below the minimum: cut once the free window is over", {}, 30, 31};
    steady(c.arrivals, 0, 600, 1, 3584);
    cases.push_back(std::move(c));
  }
  {
    // The old average rule kept this one for 15 s + (16 MiB - 64 KiB) / 4 KiB/s, over an hour.
    Case c{"front-loaded, then a byte every 10 s: cut when the first window after the free one ends",
           {{0, kFrontLoad}}, 30, 31};
    steady(c.arrivals, 10, 7200, 10, 1);
    cases.push_back(std::move(c));
  }
  {
    Case c{"front-loaded after a steady minute: cut one window after it stalled", {}, 75, 76};
    steady(c.arrivals, 0, 60, 1, 4608);
    c.arrivals.push_back({60, kFrontLoad});
    steady(c.arrivals, 70, 7200, 10, 1);
    cases.push_back(std::move(c));
  }
  {
    Case c{"slow start past the free window, then fast: the window after it brings enough",
           {{0, 1}, {10, 1}, {20, 1}}, {}, {}};
    steady(c.arrivals, 21, 100, 0.5, 32 * 1024);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a window's bytes at once every 14 s", {}, {}, {}};
    steady(c.arrivals, 0, 600, 14, kWindowBytes);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a window's bytes at once every 16 s: the window from the second burst has too little", {}, 31, 32};
    steady(c.arrivals, 0, 600, 16, kWindowBytes);
    cases.push_back(std::move(c));
  }
  {
    // A read that waited 100 s for room: the wait counts neither for nor against the body.
    Case c{"steady, with a long wait for budget room", {}, {}, {}};
    steady(c.arrivals, 0, 40, 1, 4608);
    c.arrivals.push_back({140, 4608, 100});
    steady(c.arrivals, 141, 300, 1, 4608);
    cases.push_back(std::move(c));
  }
  {
    Case c{"front-loaded, then a wait for room and a byte every 10 s: the wait does not count",
           {{0, kFrontLoad}, {105, 1, 100}}, 130, 131};
    steady(c.arrivals, 115, 7200, 10, 1);
    cases.push_back(std::move(c));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run(c.arrivals);
    if (!c.cut_from) {
      EXPECT_FALSE(out.cut_at.has_value()) << "cut at " << *out.cut_at << " s";
      continue;
    }
    ASSERT_TRUE(out.cut_at.has_value()) << "read whole";
    EXPECT_GE(*out.cut_at, *c.cut_from);
    EXPECT_LE(*out.cut_at, *c.cut_to);
  }
}

}  // namespace
}  // namespace tolvex::server
