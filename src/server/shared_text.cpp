#include "server/shared_text.hpp"

#include "common/heap.hpp"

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

template <class Result>
std::uint64_t SharedRuns<Result>::runs() const {
  std::lock_guard lock(mutex_);
  return started_;
}

template <class Result>
std::uint64_t SharedRuns<Result>::callers() const {
  std::lock_guard lock(mutex_);
  return callers_;
}

template <class Result>
asio::awaitable<Result> SharedRuns<Result>::run(const Job& job) {
  // The first run to start after this call serves it: runs start one at a
  // time, in order, and the gate returns only once a run that started after
  // the call has ended, so that run has ended by then.
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(mutex_);
    mine = started_ + 1;
    ++slots_[mine].takers;
    ++callers_;
  }
  // However the call ends (also when its coroutine is destroyed), it takes
  // its share of the slot back, and the last taker frees the result.
  struct Leave {
    SharedRuns& self;
    std::uint64_t mine;
    ~Leave() {
      std::lock_guard lock(self.mutex_);
      --self.callers_;
      auto slot = self.slots_.find(mine);
      if (slot != self.slots_.end() && --slot->second.takers == 0) self.slots_.erase(slot);
    }
  } leave{*this, mine};
  co_await gate_.run([&]() -> asio::awaitable<void> {
    std::uint64_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = ++started_;
    }
    Result result = co_await job();
    std::lock_guard lock(mutex_);
    // Kept only for callers still waiting for it.
    if (auto slot = slots_.find(index); slot != slots_.end()) slot->second.result = std::move(result);
  });
  std::lock_guard lock(mutex_);
  co_return slots_.at(mine).result;
}

template class SharedRuns<std::shared_ptr<const std::string>>;
template class SharedRuns<std::shared_ptr<const VersionedText::Entry>>;

std::shared_ptr<const VersionedText::Entry> VersionedText::current(std::uint64_t wanted) const {
  std::lock_guard lock(mutex_);
  auto text = latest_text_.lock();
  if (!text || latest_.version < wanted || common::utc_now() >= latest_.expires) return nullptr;
  return std::make_shared<const Entry>(Entry{latest_.version, latest_.expires, std::move(text), latest_.extra});
}

std::uint64_t VersionedText::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

asio::awaitable<std::shared_ptr<const VersionedText::Entry>> VersionedText::get(
    std::uint64_t wanted, const std::function<std::uint64_t()>& version_now, const std::function<Built()>& build,
    AsyncBudget& budget, std::chrono::steady_clock::duration wait) {
  if (auto latest = current(wanted)) co_return latest;
  co_return co_await runs_.run([&]() -> asio::awaitable<std::shared_ptr<const Entry>> {
    if (auto latest = current(version_now())) co_return latest;
    Built built = build();
    common::release_free_heap();  // what the build copied and freed
    auto text = co_await share_text(std::move(built.text), budget, wait);
    if (!text) co_return nullptr;
    auto entry =
        std::make_shared<const Entry>(Entry{built.version, built.expires, std::move(text), std::move(built.extra)});
    std::lock_guard lock(mutex_);
    latest_ = Entry{entry->version, entry->expires, nullptr, entry->extra};
    latest_text_ = entry->text;
    ++builds_;
    co_return entry;
  });
}

}  // namespace tolvex::server
