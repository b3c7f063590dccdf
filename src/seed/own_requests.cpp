#include "seed/own_requests.hpp"

#include <algorithm>

#include "common/ids.hpp"

namespace tolvex::seed {

OwnRequests::Ticket::~Ticket() {
  if (owner_) owner_->finish(id_, false);
}

bool OwnRequests::Ticket::finish(bool answered) {
  if (!owner_) return false;
  return std::exchange(owner_, nullptr)->finish(id_, answered);
}

OwnRequests::Ticket OwnRequests::open(std::string_view host, std::uint16_t port) {
  std::string id = common::uuid_v4_simple();
  std::lock_guard guard(mutex_);
  forget_expired_locked(Clock::now());
  entries_.insert_or_assign(id, Entry{Place{std::string(host), port}});
  tracked_.store(entries_.size(), std::memory_order_release);
  return Ticket(this, std::move(id));
}

bool OwnRequests::finish(const std::string& id, bool answered) {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  const bool came_back = it->second.came_back;
  if (answered || came_back) {
    // Nothing of this exchange can reach the server any more.
    entries_.erase(it);
  } else {
    it->second.open = false;
    const auto now = Clock::now();
    kept_.emplace_back(now + kKeepUnanswered, id);
    forget_expired_locked(now);
  }
  tracked_.store(entries_.size(), std::memory_order_release);
  return came_back;
}

bool OwnRequests::came_from_here(std::string_view id) {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (std::ranges::find(led_back_, it->second.place) == led_back_.end()) led_back_.push_back(it->second.place);
  any_led_back_.store(true, std::memory_order_release);
  if (it->second.open) {
    it->second.came_back = true;
  } else {
    entries_.erase(it);  // a request arrives once
    tracked_.store(entries_.size(), std::memory_order_release);
  }
  return true;
}

bool OwnRequests::led_back(std::string_view host, std::uint16_t port) const {
  return led_back_on_all(host, std::span<const std::uint16_t>(&port, 1));
}

bool OwnRequests::led_back_on_all(std::string_view host, std::span<const std::uint16_t> ports) const {
  if (ports.empty() || !any_led_back_.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(mutex_);
  return std::ranges::all_of(ports, [&](std::uint16_t port) {
    return std::ranges::any_of(led_back_, [&](const Place& p) { return p.port == port && p.host == host; });
  });
}

void OwnRequests::forget_expired_locked(Clock::time_point now) {
  while (!kept_.empty() && (kept_.front().first <= now || kept_.size() > kMaxUnanswered)) {
    // Ids are never reused: an entry under this id is the one kept.
    if (auto it = entries_.find(kept_.front().second); it != entries_.end() && !it->second.open) entries_.erase(it);
    kept_.pop_front();
  }
}

}  // namespace tolvex::seed
