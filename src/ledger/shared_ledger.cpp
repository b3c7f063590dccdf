#include "ledger/shared_ledger.hpp"

namespace tolvex::ledger {

SharedLedger::SharedLedger(Ledger ledger) : ledger_(std::move(ledger)) {
  saver_ = std::thread([this] { saver_loop(); });
}

SharedLedger::~SharedLedger() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  saver_.join();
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
    Ledger::GroupSave group = ledger_.begin_group_save();
    lock.unlock();
    Ledger::Result written = ledger_.write_group_save(group);
    lock.lock();
    ledger_.end_group_save(std::move(group), written);
  }
}

}  // namespace tolvex::ledger
