#include "server/shared_text.hpp"

#include <utility>

namespace tolvex::server {

namespace asio = boost::asio;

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
asio::awaitable<RunResult<Result>> SharedRuns<Result>::run(const Job& job) {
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
    RunResult<Result> result{std::unexpect};
    try {
      result = co_await job();
    } catch (...) {
      // The run failed for every caller it serves, not only for this one.
    }
    std::lock_guard lock(mutex_);
    // Kept only for callers still waiting for it.
    if (auto slot = slots_.find(index); slot != slots_.end()) slot->second.result = std::move(result);
  });
  std::lock_guard lock(mutex_);
  co_return slots_.at(mine).result;
}

template class SharedRuns<std::shared_ptr<const HeldText>>;
template class SharedRuns<std::shared_ptr<const VersionedText::Entry>>;

std::shared_ptr<const VersionedText::Entry> VersionedText::current(std::uint64_t wanted) const {
  std::lock_guard lock(mutex_);
  if (!latest_ || latest_->version < wanted || common::utc_now() >= latest_->expires) return nullptr;
  return latest_;
}

std::uint64_t VersionedText::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

std::string VersionedText::take_buffer() {
  std::string spare = spare_->take();
  // The spare was sized for a text one or two versions older, with a margin:
  // it is taken while half that margin is left over the last text (so a
  // table that grows slowly is written into it whole); else a fresh buffer
  // (growing a buffer would double it and copy it).
  const std::uint64_t last = size_.last();
  if (spare.capacity() >= last + (size_.estimate() - last) / 2) return spare;
  return size_.buffer();
}

asio::awaitable<RunResult<std::shared_ptr<const VersionedText::Entry>>> VersionedText::get(
    std::uint64_t wanted, const std::function<std::uint64_t()>& version_now, const Build& build, ReplyBudget& budget) {
  if (auto latest = current(wanted)) co_return latest;
  co_return co_await runs_.run([&]() -> asio::awaitable<std::shared_ptr<const Entry>> {
    if (auto latest = current(version_now())) co_return latest;
    Built built = build(take_buffer());
    size_.note(built.text.size());
    // Keeps the larger of the buffer the text gives back and the one kept.
    auto give_back = [spare = std::weak_ptr<common::SpareBuffer>(spare_)](std::string buffer) {
      if (auto kept = spare.lock()) kept->give(std::move(buffer));
    };
    auto entry = std::make_shared<const Entry>(Entry{built.version, built.expires,
                                                     budget.newest(std::move(built.text), std::move(give_back)),
                                                     std::move(built.extra)});
    std::shared_ptr<const Entry> before;
    {
      std::lock_guard lock(mutex_);
      before = std::exchange(latest_, entry);
      ++builds_;
    }
    if (before) budget.retire(before->text);
    co_return entry;
  });
}

asio::awaitable<RunResult<FetchedText::TextPtr>> FetchedText::run(const Job& job, ReplyBudget& budget) {
  co_return co_await runs_.run([&]() -> asio::awaitable<TextPtr> {
    TextPtr text = co_await job();
    if (!text) co_return text;
    TextPtr before;
    {
      std::lock_guard lock(mutex_);
      before = latest_.lock();
      latest_ = text;
    }
    if (before) budget.retire(before);
    co_return text;
  });
}

}  // namespace tolvex::server
