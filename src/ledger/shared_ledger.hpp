// SharedLedger: the node's one Ledger behind its lock, with group commit.
//
// `with(fn)` and `lock()` work as on any guarded value: the ledger operations
// called inside save before they return, as they do on a bare Ledger.
//
// `change(body, done)` is for callers that can wait without holding a thread
// (the HTTP handlers): `body` runs under the lock with saves deferred, so its
// changes are only applied in memory and journalled; `done` is called once the
// save that holds them is durable (with success), or once they were rolled
// back because that save failed (with the save's error). Changes made while a
// save is running are saved together by the next one. A body that throws
// (its record or its reply found no memory, say) has its changes taken back
// whole before anything saves them, and `done` is called at once with IoError
// ENOMEM (std::bad_alloc; any other exception is rethrown, the changes taken
// back all the same).
//
// A saver thread owned by the SharedLedger writes the group saves; it takes
// the lock only to take the text of the state and to settle the changes a
// save covered, never while writing. `done` and the callbacks of
// Ledger::after_saved run on the saver thread (or inside a later `with`) with
// the ledger lock held: they must be short and must not take the ledger lock;
// taking the audit lock is allowed (lock order: ledger, then audit). One that
// throws std::bad_alloc loses only its own effect. The saver never ends the process: a save that finds no
// memory before the ledger file is replaced fails its changes as a failed
// write does; once the file is replaced they stand, and when there is not
// even the memory to answer them yet, the saver tries again shortly after.
//
// start() makes the saver thread with the SharedLedger (common::Thread, its
// lazy state made), so a node that cannot make it fails its start rather than
// a later change. The destructor
// saves whatever is pending, answers every waiter and joins the saver thread.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "common/thread.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::ledger {

class SharedLedger {
 public:
  // The error is the system's reason the saver thread could not be made.
  static std::expected<std::unique_ptr<SharedLedger>, std::error_code> start(Ledger ledger);
  ~SharedLedger();
  SharedLedger(const SharedLedger&) = delete;
  SharedLedger& operator=(const SharedLedger&) = delete;

  // The lock held for the life of the object.
  class Locked {
   public:
    Locked(SharedLedger& owner) : owner_(&owner), lock_(owner.mutex_) {}
    ~Locked() {
      if (lock_.owns_lock()) owner_->wake_saver_if_needed();
    }
    Locked(Locked&&) = default;
    Ledger& operator*() const { return owner_->ledger_; }
    Ledger* operator->() const { return &owner_->ledger_; }

   private:
    SharedLedger* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

  // The ledger's state version (Ledger::version), read without the lock.
  std::uint64_t version() const { return ledger_.version(); }

  // Runs fn(ledger) under the lock and returns its result.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    Locked locked(*this);
    return std::forward<Fn>(fn)(*locked);
  }

  // Runs body(ledger) under the lock with saves deferred, then calls done as
  // the header says (at once, with success, when the body changed nothing).
  template <class Body>
  void change(Body&& body, std::function<void(Ledger::Result)> done) {
    Locked locked(*this);
    Ledger& ledger = *locked;
    const std::uint64_t before = ledger.last_change();
    ledger.set_deferred_saves(true);
    struct Restore {
      Ledger& l;
      ~Restore() { l.set_deferred_saves(false); }
    } restore{ledger};
    try {
      std::forward<Body>(body)(ledger);
      ledger.make_answer_room();  // so that the change cannot be left without its answer
    } catch (const std::bad_alloc&) {
      ledger.take_back_since(before);
      done(std::unexpected(LedgerError::io(ENOMEM)));
      return;
    } catch (...) {
      ledger.take_back_since(before);
      throw;
    }
    const std::uint64_t last = ledger.last_change();
    if (last == before)
      done({});
    else
      ledger.when_saved(last, std::move(done));
  }

 private:
  explicit SharedLedger(Ledger ledger);
  void wake_saver_if_needed();
  void saver_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Ledger ledger_;
  common::Thread saver_;
};

}  // namespace tolvex::ledger
