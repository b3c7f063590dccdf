// Reply texts that grow with a table (the whole ledger, the peer table) and
// that every reader of one version of the table gets byte for byte: they are
// built once and shared, so their memory does not grow with the readers.
//
// A shared text holds room in the server's reply budget for its size from
// when it is made until its last reader lets go of it (the Response that
// carries it has been written). So however many replies are being written,
// and however slowly their readers take them, the memory of these texts stays
// within that budget; a text for which no room comes within the wait is not
// made, and its readers are refused.
//
// VersionedText keeps the text of the newest version of one table. A reader
// states the version it must see at least (the table's version when it
// called): the kept text serves it when it is that new and has not expired;
// otherwise the text is built again, one build at a time: readers who come
// while a build runs wait for the next build, which starts after their call
// (seed::SyncGate), so each reader gets a text holding everything done to the
// table before its call, and a burst of readers shares one build.
//
// Thread-safe; a VersionedText is shared by every connection of one server.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "common/time.hpp"
#include "seed/sync_gate.hpp"
#include "server/budget.hpp"

namespace tolvex::server {

// `text` as a shared text holding room for its size in `budget`, waiting up
// to `wait` for the room; null when none came in time.
boost::asio::awaitable<std::shared_ptr<const std::string>> share_text(std::string text, AsyncBudget& budget,
                                                                      std::chrono::steady_clock::duration wait);

class VersionedText {
 public:
  // One text of the table and what it was made from.
  struct Built {
    std::uint64_t version = 0;                           // the table's version the text holds
    common::UtcTime expires = common::UtcTime::max();    // the text no longer holds the table from then on
    std::string text;
    json::Value extra;  // small values of the same version that replies show beside it (totals, say)
  };
  struct Entry {
    std::uint64_t version = 0;
    common::UtcTime expires = common::UtcTime::max();
    std::shared_ptr<const std::string> text;
    json::Value extra;
  };

  // The kept text when it holds version `wanted` or a later one and has not
  // expired; else one built by a run of `build` that started after this call
  // (`version_now` tells a run whether the kept text is still current; it
  // and `build` take the table's lock themselves). Null when the text found
  // no room in `budget` within `wait`.
  boost::asio::awaitable<std::shared_ptr<const Entry>> get(std::uint64_t wanted,
                                                           const std::function<std::uint64_t()>& version_now,
                                                           const std::function<Built()>& build, AsyncBudget& budget,
                                                           std::chrono::steady_clock::duration wait);

  // How many times a text was built (for tests and diagnostics).
  std::uint64_t builds() const;

 private:
  std::shared_ptr<const Entry> current(std::uint64_t wanted) const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> kept_;
  std::uint64_t builds_ = 0;
  seed::SyncGate gate_;
};

// The newest answer of a fetch from elsewhere (the seed's peer table), fetched
// at most once at a time for every caller waiting: a caller gets the answer of
// a fetch that started after its call (or of a later one), so it never gets a
// table older than its call, while callers who come during a fetch share the
// next one. Thread-safe.
class FetchedText {
 public:
  using Fetch = std::function<boost::asio::awaitable<std::shared_ptr<const std::string>>()>;
  // Null when that fetch gave nothing.
  boost::asio::awaitable<std::shared_ptr<const std::string>> get(const Fetch& fetch);
  // How many fetches have run, and how many callers are in get() now (for
  // tests and diagnostics).
  std::uint64_t fetches() const;
  std::uint64_t callers() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t fetches_ = 0;
  std::uint64_t callers_ = 0;
  std::shared_ptr<const std::string> latest_;
  seed::SyncGate gate_;
};

// The lists of the ledger that every reader of one version gets byte for byte.
enum class LedgerList : std::uint8_t { Transactions, Users, Feedback, Listings, Offers, Reserves, Grants, Count };

// The shared texts of one server's routes whose replies grow with a table.
struct TableTexts {
  VersionedText ledger_sync;    // the whole ledger of the sync route
  std::array<VersionedText, static_cast<std::size_t>(LedgerList::Count)> ledger_lists;
  VersionedText peers;          // the recent peers of this node's own bootstrap answer
  FetchedText seed_bootstrap;   // an ordinary node's answer fetched from the seed
};

}  // namespace tolvex::server
