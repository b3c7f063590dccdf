// NodeScheduler: the node's run-time control record, made once when the node
// state is built and shared for the life of the process. It holds the run
// state and the reputation (penalty) score, each behind its own read-write
// lock held through a shared handle, so copies of the scheduler share one
// state. Safe on any thread; no operation holds both locks. Nothing of it is
// saved: every start begins at Idle and 100.0.
//
// The same record is the receiver of the scheduler's job operations (canary
// challenges, reasoning trees); those read nothing of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/canary.hpp"

namespace tolvex::scheduler {

struct TreeOfThoughtJob;  // scheduler/reasoning_tree.hpp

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
  // Starts at 100.0; only the proof check lowers it (never below 0.0).
  std::shared_ptr<SharedRwValue<float>> reputation_score;

  // Every store overwrites whatever was held and returns the stored value.
  NodeRunState run_state() const { return run_state_lock->read(); }
  NodeRunState drain() const { return store(kDraining); }
  NodeRunState stop() const { return store(kStopped); }
  NodeRunState resume() const { return store(kIdle); }

  // A fresh challenge: a random seed below 2^63, then a "canary-" id, and the
  // prompt "challenge_seed_{seed}". Cannot fail.
  common::CanaryChallenge new_canary_challenge() const;

  // A reasoning tree of `requested_branches` clamped to 2..8 branches, each a
  // direct child of the root with its approach text and temperature.
  TreeOfThoughtJob new_reasoning_tree(std::string job_id, const std::string& root_prompt,
                                              std::uint64_t requested_branches) const;

  // Marks the best branch (verified: score + 0.5; unverified with text: score;
  // others skipped; must beat -1.0, first of equals wins), stores its text as
  // the tree's winning_response and returns it. Nothing when none qualifies,
  // and then the tree is left unchanged. May be called again on the same tree.
  std::optional<std::string> select_winning_branch(TreeOfThoughtJob& tree) const;

 private:
  NodeRunState store(NodeRunState s) const {
    run_state_lock->write(s);
    return s;
  }
};

// Run state Idle, score 100.0, each in a new lock.
NodeScheduler new_node_scheduler(std::string node_id);

}  // namespace tolvex::scheduler
