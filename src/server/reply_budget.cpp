#include "server/reply_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvex::server {

namespace asio = boost::asio;

namespace {

// How often a request waiting for room looks again (readers let go of texts
// on their own connections' threads; a short poll keeps the wait simple).
constexpr std::chrono::milliseconds kRoomPoll{20};

}  // namespace

ReplyBudget::Reservation& ReplyBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = std::move(o.budget_);
    units_ = o.units_;
    o.units_ = 0;
  }
  return *this;
}

void ReplyBudget::Reservation::reset() {
  if (budget_ && units_ > 0) {
    std::lock_guard lock(budget_->mutex_);
    budget_->release(units_);
  }
  budget_.reset();
  units_ = 0;
}

std::uint64_t held_text_size(const HeldText& text) { return text.size(); }

HeldText::~HeldText() {
  if (budget_) {
    std::lock_guard lock(budget_->mutex_);
    budget_->forget(*this);
  }
  if (recycle_) recycle_(std::move(bytes_));
}

ReplyBudget::Reader::~Reader() {
  std::lock_guard lock(text_->budget_->mutex_);
  auto& readers = text_->readers_;
  readers.erase(std::remove(readers.begin(), readers.end(), this), readers.end());
}

void ReplyBudget::Reader::sent(std::uint64_t bytes) { sent_.store(bytes, std::memory_order_relaxed); }

std::uint64_t ReplyBudget::Reader::taken() const {
  const std::uint64_t sent = sent_.load(std::memory_order_relaxed);
  const std::uint64_t queued = queued_ ? queued_() : 0;
  return sent > queued ? sent - queued : 0;
}

std::uint64_t ReplyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t ReplyBudget::readers_cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

void ReplyBudget::release(std::uint64_t units) { used_ -= std::min(units, used_); }

void ReplyBudget::forget(HeldText& text) {
  if (text.leaving_) leaving_ -= std::min(text.charged_, leaving_);
  release(text.charged_);
  text.charged_ = 0;
  charged_.erase(std::remove(charged_.begin(), charged_.end(), &text), charged_.end());
}

std::shared_ptr<const HeldText> ReplyBudget::newest(std::string bytes, Recycle recycle) {
  return std::shared_ptr<const HeldText>(
      new HeldText(std::move(bytes), shared_from_this(), 0, false, std::move(recycle)));
}

void ReplyBudget::retire(const std::shared_ptr<const HeldText>& text) {
  if (!text || text->budget_.get() != this || text->size() == 0) return;
  std::lock_guard lock(mutex_);
  if (text->charged_ > 0) return;
  text->charged_ = text->size();
  used_ += text->charged_;
  charged_.push_back(const_cast<HeldText*>(text.get()));
  sweep(0);
}

asio::awaitable<std::optional<ReplyBudget::Reservation>> ReplyBudget::reserve(std::uint64_t estimate,
                                                                              Clock::time_point deadline) {
  Reservation room(shared_from_this(), 0);
  if (!co_await grow(room, estimate, deadline)) co_return std::nullopt;
  co_return std::move(room);
}

asio::awaitable<bool> ReplyBudget::grow(Reservation& room, std::uint64_t units, Clock::time_point deadline) {
  if (!room.budget_) room.budget_ = shared_from_this();
  if (room.budget_.get() != this) co_return false;
  // A text larger than the whole budget asks for all of it: it is still
  // served once the budget is free.
  const std::uint64_t wanted = std::min(units, capacity_);
  std::optional<asio::steady_timer> timer;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (room.units_ >= wanted) co_return true;
      const std::uint64_t more = wanted - room.units_;
      if (used_ + more > capacity_) sweep(more);
      if (used_ + more <= capacity_) {
        used_ += more;
        room.units_ = wanted;
        co_return true;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_at(std::min(deadline, now + kRoomPoll));
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::shared_ptr<const HeldText> ReplyBudget::fill(Reservation room, std::string bytes) {
  // A text larger than the whole budget holds all of it; what it has beyond
  // is charged nothing, as a newest text is not.
  const std::uint64_t charge = std::min<std::uint64_t>(bytes.size(), capacity_);
  std::shared_ptr<const HeldText> text(new HeldText(std::move(bytes), shared_from_this(), 0, true));
  std::lock_guard lock(mutex_);
  if (room.budget_.get() == this) {
    release(room.units_);
    room.units_ = 0;
  }
  if (charge > 0) {
    text->charged_ = charge;
    used_ += charge;
    charged_.push_back(const_cast<HeldText*>(text.get()));
  }
  return text;
}

std::unique_ptr<ReplyBudget::Reader> ReplyBudget::track(const std::shared_ptr<const HeldText>& text,
                                                        std::uint64_t total, std::function<void()> cut, Queued queued) {
  if (!text || text->budget_.get() != this) return nullptr;
  std::unique_ptr<Reader> reader(new Reader(text, total, std::move(cut), std::move(queued)));
  std::lock_guard lock(mutex_);
  if (text->leaving_) {  // a reply made before its other readers were cut
    text->leaving_ = false;
    leaving_ -= std::min(text->charged_, leaving_);
  }
  text->readers_.push_back(reader.get());
  sweep(0);
  return reader;
}

bool ReplyBudget::behind(const Reader& r, Clock::time_point now) const {
  const auto elapsed = now - r.start_;
  if (elapsed < grace_) return false;
  if (elapsed >= keep_pace_) return true;
  // The time the whole reply takes at the pace it has had.
  const double taken = static_cast<double>(std::max<std::uint64_t>(r.taken(), 1));
  const double whole = std::chrono::duration<double>(elapsed).count() * static_cast<double>(r.total_) / taken;
  return whole > std::chrono::duration<double>(keep_pace_).count();
}

void ReplyBudget::cut(Reader& r) {
  if (r.cut_done_) return;
  r.cut_done_ = true;
  ++cut_;
  if (r.cut_) r.cut_();
}

void ReplyBudget::mark_leaving(HeldText& text) {
  if (text.leaving_) return;
  text.leaving_ = true;
  leaving_ += text.charged_;
}

void ReplyBudget::cut_all(HeldText& text) {
  for (Reader* r : text.readers_) cut(*r);
  mark_leaving(text);
}

void ReplyBudget::sweep(std::uint64_t wanted) {
  const auto now = Clock::now();
  // Readers of older texts that fall behind give way.
  for (HeldText* text : charged_) {
    if (text->own_ || text->leaving_ || text->readers_.empty()) continue;
    bool all_cut = true;
    for (Reader* r : text->readers_) {
      if (behind(*r, now)) cut(*r);
      all_cut = all_cut && r->cut_done_;
    }
    if (all_cut) mark_leaving(*text);
  }
  // Past the capacity: the slowest charged texts give way, each text's
  // readers all at once (a text is freed only when its last reader is gone).
  while (used_ - std::min(leaving_, used_) + wanted > capacity_) {
    HeldText* slowest = nullptr;
    double slowest_pace = 0;
    for (HeldText* text : charged_) {
      // A reply is never cut before its reader has taken a byte of it: a
      // text with such a reader (one just let in, say) is not picked; it
      // holds its room until the reader has taken something or its write
      // times out.
      if (text->leaving_ || text->readers_.empty() ||
          std::any_of(text->readers_.begin(), text->readers_.end(), [](const Reader* r) { return r->taken() == 0; }))
        continue;
      double pace = 0;  // its fastest reader's bytes per second
      for (const Reader* r : text->readers_) {
        const double seconds = std::max(std::chrono::duration<double>(now - r->start_).count(), 1e-3);
        pace = std::max(pace, static_cast<double>(r->taken()) / seconds);
      }
      if (!slowest || pace < slowest_pace) {
        slowest = text;
        slowest_pace = pace;
      }
    }
    if (!slowest) break;
    cut_all(*slowest);
  }
}

}  // namespace tolvex::server
