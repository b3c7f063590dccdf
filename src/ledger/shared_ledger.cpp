#include "ledger/shared_ledger.hpp"

#include <chrono>
#include <exception>
#include <new>

namespace tolvex::ledger {
namespace {

// How long the saver rests before it tries again to answer changes a save
// holds when there was no memory to do so.
constexpr std::chrono::milliseconds kSettleRetry{10};

}  // namespace

SharedLedger::SharedLedger(Ledger ledger) : ledger_(std::move(ledger)) {}

std::expected<std::unique_ptr<SharedLedger>, std::error_code> SharedLedger::start(Ledger ledger) {
  try {
    std::unique_ptr<SharedLedger> shared(new SharedLedger(std::move(ledger)));
    auto saver = common::Thread::start(common::stack::kSaver, [s = shared.get()] { s->saver_loop(); });
    if (!saver) return std::unexpected(saver.error());
    shared->saver_ = std::move(*saver);
    return shared;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

SharedLedger::~SharedLedger() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (saver_.joinable()) saver_.join();
}

// Runs with the lock held.
void SharedLedger::wake_saver_if_needed() {
  if (ledger_.has_unsaved_changes()) wake_.notify_one();
}

void SharedLedger::saver_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || ledger_.has_unsaved_changes(); });
    if (!ledger_.has_unsaved_changes()) return;  // stopping, nothing left to save
    bool settled = false;
    // The group save throws nothing; should anything still escape it, the
    // changes it left pending are taken up by the next round rather than
    // ending the process.
    try {
      Ledger::GroupSave group = ledger_.begin_group_save();
      lock.unlock();
      Ledger::Result written = ledger_.write_group_save(group);
      lock.lock();
      settled = ledger_.end_group_save(std::move(group), written);
    } catch (const std::exception&) {
      if (!lock.owns_lock()) lock.lock();
    }
    if (!settled) wake_.wait_for(lock, kSettleRetry);
  }
}

}  // namespace tolvex::ledger
