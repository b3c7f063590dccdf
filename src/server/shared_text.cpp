#include "server/shared_text.hpp"

namespace tolvex::server {

namespace asio = boost::asio;

namespace {

// The text and the room it holds, freed together with the last reference.
struct HeldText {
  std::string text;
  AsyncBudget::Lease room;
};

}  // namespace

asio::awaitable<std::shared_ptr<const std::string>> share_text(std::string text, AsyncBudget& budget,
                                                               std::chrono::steady_clock::duration wait) {
  auto room = co_await budget.acquire(text.size(), wait);
  if (!room) co_return nullptr;
  auto held = std::make_shared<HeldText>(HeldText{std::move(text), std::move(*room)});
  co_return std::shared_ptr<const std::string>(held, &held->text);
}

std::shared_ptr<const VersionedText::Entry> VersionedText::current(std::uint64_t wanted) const {
  std::lock_guard lock(mutex_);
  if (kept_ && kept_->version >= wanted && common::utc_now() < kept_->expires) return kept_;
  return nullptr;
}

std::uint64_t VersionedText::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

asio::awaitable<std::shared_ptr<const VersionedText::Entry>> VersionedText::get(
    std::uint64_t wanted, const std::function<std::uint64_t()>& version_now, const std::function<Built()>& build,
    AsyncBudget& budget, std::chrono::steady_clock::duration wait) {
  if (auto kept = current(wanted)) co_return kept;
  co_await gate_.run([&]() -> asio::awaitable<void> {
    if (current(version_now())) co_return;
    {
      // The kept text is out of date: it no longer holds room for itself
      // (readers still sending it keep theirs until they are done).
      std::lock_guard lock(mutex_);
      kept_.reset();
    }
    Built built = build();
    auto text = co_await share_text(std::move(built.text), budget, wait);
    if (!text) co_return;
    auto entry = std::make_shared<const Entry>(Entry{built.version, built.expires, std::move(text),
                                                     std::move(built.extra)});
    std::lock_guard lock(mutex_);
    kept_ = std::move(entry);
    ++builds_;
  });
  co_return current(wanted);
}

std::uint64_t FetchedText::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

std::uint64_t FetchedText::callers() const {
  std::lock_guard lock(mutex_);
  return callers_;
}

asio::awaitable<std::shared_ptr<const std::string>> FetchedText::get(const Fetch& fetch) {
  {
    std::lock_guard lock(mutex_);
    ++callers_;
  }
  struct Leave {
    FetchedText& self;
    ~Leave() {
      std::lock_guard lock(self.mutex_);
      --self.callers_;
    }
  } leave{*this};
  // The gate returns once a run that started after this call has ended; the
  // answer kept then is that run's or a later one's.
  co_await gate_.run([&]() -> asio::awaitable<void> {
    auto answer = co_await fetch();
    std::lock_guard lock(mutex_);
    latest_ = std::move(answer);
    ++fetches_;
  });
  std::lock_guard lock(mutex_);
  co_return latest_;
}

}  // namespace tolvex::server
