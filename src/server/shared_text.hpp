// Reply texts that grow with a table (the whole ledger, the peer table) and
// that every reader of one version of the table gets byte for byte: they are
// made once and shared, so their memory does not grow with the readers.
//
// The texts are held in the server's reply budget (server/reply_budget.hpp):
// the newest text of each table is kept while its version holds, so the next
// reader of the same version costs nothing, and it is served whatever the
// budget holds; once a newer one is made it becomes an older text, held only
// by its readers, whose readers give way when they fall behind.
//
// SharedRuns runs a job (a build, a fetch) at most once at a time for every
// caller waiting, and gives each caller the result of the first run that
// started after its call: a caller that must see what was done before its
// call (a change it just made) does, while callers who come during a run
// share the next one (seed::SyncGate orders the runs).
//
// VersionedText makes the text of one table. A reader states the version it
// must see at least (the table's version when it called): the kept text
// serves it when it is that new and has not expired; otherwise a run makes
// one. Each text is written into the buffer of an older text of the table
// that no one holds any more, when there is one: one such buffer (the
// largest) is kept per table, outside the budget, so a new version's text is
// written into memory in use and not faulted in afresh once the heap has
// handed back the pages left free (which it does after about a second). A
// buffer is taken for reuse only once the text's last reader has let go.
//
// FetchedText gives each caller an answer fetched after its call (see
// SharedRuns); the newest answer is the newest text of its table.
//
// Thread-safe; one of each is shared by every connection of one server.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "common/last_size.hpp"
#include "common/spare_buffer.hpp"
#include "common/time.hpp"
#include "seed/sync_gate.hpp"
#include "server/reply_budget.hpp"

namespace tolvex::server {

// What the callers of a run get when its job failed: it threw (no memory for
// the text, say) or ended without an answer. Every caller the run served gets
// it, the caller whose job it was too, never a result the run did not make.
struct RunFailed {};
template <class Result>
using RunResult = std::expected<Result, RunFailed>;

template <class Result>
class SharedRuns {
 public:
  using Job = std::function<boost::asio::awaitable<Result>()>;
  boost::asio::awaitable<RunResult<Result>> run(const Job& job);
  // Runs started so far, and callers in run() now (for tests and diagnostics).
  std::uint64_t runs() const;
  std::uint64_t callers() const;

 private:
  // A run's result, kept until the callers it serves have taken it.
  struct Slot {
    std::uint64_t takers = 0;
    RunResult<Result> result{std::unexpect};  // until its run gives one
  };
  mutable std::mutex mutex_;
  std::uint64_t started_ = 0;
  std::uint64_t callers_ = 0;
  std::map<std::uint64_t, Slot> slots_;  // by run, numbered from 1 in the order they start
  seed::SyncGate gate_;
};

class VersionedText {
 public:
  using TextPtr = std::shared_ptr<const HeldText>;
  // One text of the table and what it was made from.
  struct Built {
    std::uint64_t version = 0;                         // the table's version the text holds
    common::UtcTime expires = common::UtcTime::max();  // the text no longer holds the table from then on
    std::string text;
    json::Value extra;  // small values of the same version that replies show beside it (totals, say)
  };
  struct Entry {
    std::uint64_t version = 0;
    common::UtcTime expires = common::UtcTime::max();
    TextPtr text;
    json::Value extra;
  };

  // Makes a text of the table: writes it into `buffer` (empty, with room
  // for about the table's last text: the memory of an older text when one
  // is free) and gives it as Built::text.
  using Build = std::function<Built(std::string buffer)>;

  // A text that holds version `wanted` or a later one and has not expired:
  // the kept one, when it is that new; else one made by a run of `build`
  // that started after this call (`version_now` tells a run whether the kept
  // text is still current; it and `build` take the table's lock themselves).
  // The text made becomes the newest of `budget`; the one kept before retires.
  // RunFailed when the run that serves the call failed (`build` threw); the
  // entry given otherwise is never null.
  boost::asio::awaitable<RunResult<std::shared_ptr<const Entry>>> get(std::uint64_t wanted,
                                                                      const std::function<std::uint64_t()>& version_now,
                                                                      const Build& build, ReplyBudget& budget);

  // How many times a text was made (for tests and diagnostics).
  std::uint64_t builds() const;

 private:
  std::shared_ptr<const Entry> current(std::uint64_t wanted) const;

  // The spare buffer (or an empty one) with room for about the last text.
  std::string take_buffer();

  mutable std::mutex mutex_;
  // The newest text made, kept while its version holds (until a newer one is made).
  std::shared_ptr<const Entry> latest_;
  std::uint64_t builds_ = 0;
  SharedRuns<std::shared_ptr<const Entry>> runs_;
  common::LastSize size_;
  // The buffer of an older text no one holds any more, for the next text.
  // Texts give their buffers back to it when their last holder lets go
  // (which may be after this table is gone).
  const std::shared_ptr<common::SpareBuffer> spare_ = std::make_shared<common::SpareBuffer>();
};

// The answer of a fetch from elsewhere (the seed's peer table), fetched at
// most once at a time for every caller waiting, each caller getting one
// fetched after its call (see SharedRuns). A job gives its answer as the
// newest text of `budget` (ReplyBudget::newest), or null for none; the answer
// before it then retires. A fetch that failed (its job threw) gives RunFailed.
class FetchedText {
 public:
  using TextPtr = std::shared_ptr<const HeldText>;
  using Job = std::function<boost::asio::awaitable<TextPtr>()>;
  boost::asio::awaitable<RunResult<TextPtr>> run(const Job& job, ReplyBudget& budget);
  std::uint64_t runs() const { return runs_.runs(); }
  std::uint64_t callers() const { return runs_.callers(); }

 private:
  std::mutex mutex_;
  std::weak_ptr<const HeldText> latest_;  // held by its readers only
  SharedRuns<TextPtr> runs_;
};

// The lists of the ledger that every reader of one version gets byte for byte.
enum class LedgerList : std::uint8_t { Transactions, Users, Feedback, Listings, Offers, Reserves, Grants, Count };

// The shared texts of one server's routes whose replies grow with a table.
struct TableTexts {
  VersionedText ledger_sync;  // the whole ledger of the sync route
  std::array<VersionedText, static_cast<std::size_t>(LedgerList::Count)> ledger_lists;
  VersionedText peers;         // the recent peers of this node's own bootstrap answer
  FetchedText seed_bootstrap;  // an ordinary node's answer fetched from the seed
};

}  // namespace tolvex::server
