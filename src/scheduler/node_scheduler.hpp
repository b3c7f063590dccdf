// The node's run state and reputation (penalty) score, each behind its own
// read-write lock held through a shared handle, so copies of the scheduler
// share one state. Safe on any thread; no operation holds both locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace tolvex::scheduler {

// One byte: 0 Idle, 4 Draining, 6 Stopped are the values stored; readers
// interpret every byte (mesh work only while the value is at most 3).
using NodeRunState = std::uint8_t;
inline constexpr NodeRunState kIdle = 0;
inline constexpr NodeRunState kDraining = 4;
inline constexpr NodeRunState kStopped = 6;

template <class T>
class SharedRwValue {
 public:
  explicit SharedRwValue(T v) : value_(v) {}
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void write(T v) {
    std::unique_lock lock(mutex_);
    value_ = v;
  }
  // Runs fn(value&) under the write lock.
  template <class Fn>
  decltype(auto) update(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

struct NodeScheduler {
  std::string node_id;
  std::shared_ptr<SharedRwValue<NodeRunState>> run_state_lock;
  std::shared_ptr<SharedRwValue<float>> reputation_score;

  NodeRunState run_state() const { return run_state_lock->read(); }
  NodeRunState drain() { return store(kDraining); }
  NodeRunState stop() { return store(kStopped); }
  NodeRunState resume() { return store(kIdle); }

 private:
  NodeRunState store(NodeRunState s) {
    run_state_lock->write(s);
    return s;
  }
};

// Run state Idle, score 100.0.
NodeScheduler new_node_scheduler(std::string node_id);

}  // namespace tolvex::scheduler
