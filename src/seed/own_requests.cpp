/*
 * Tracks this node's own exchanges with its seed by random id, so its server can tell its own
 * requests when they come back and mark that host:port as leading back. open() records an Entry
 * and hands out a Ticket. The server's calls to drops() flag the entries whose id arrives.
 * Ticket::finish() then reads the outcome and either erases the entry or keeps it, closed, in a
 * fixed ring until kKeepUnanswered has passed. All state sits under one mutex, and
 * publish_locked() copies the entry count and whether any place is marked into atomics that
 * callers read without the lock.
 */
#include "seed/own_requests.hpp"

#include <algorithm>

#include "common/crypto.hpp"

namespace tolvex::seed {

namespace {

// Turns 16 random bytes into 32 hex digits, high nibble first: byte 0xa7 gives 'a' then '7'. The
// id is drawn before the lock is taken.
OwnRequests::Id fresh_id() {
  std::array<std::uint8_t, 16> bytes{};
  common::random_bytes(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  OwnRequests::Id id{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id[2 * i] = kDigits[bytes[i] >> 4];
    id[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return id;
}

}  // namespace

// Only a ticket that still has its owner reports here; a moved-from one holds null. TimedOut never
// marks a port.
OwnRequests::Ticket::~Ticket() {
  if (owner_) owner_->finish(id_, Outcome::TimedOut);
}

bool OwnRequests::Ticket::finish(Outcome outcome) {
  if (!owner_) return false;
  // Clearing owner_ first keeps the destructor from finishing a second time; a second finish()
  // returns false.
  return std::exchange(owner_, nullptr)->finish(id_, outcome);
}

OwnRequests::OwnRequests(Clock::duration recheck_after)
    : recheck_after_(recheck_after), kept_(std::make_unique<Kept[]>(kMaxUnanswered)) {}

std::optional<OwnRequests::Ticket> OwnRequests::open(std::string_view host, std::uint16_t port) {
  const Id id = fresh_id();
  std::lock_guard guard(mutex_);
  const auto now = Clock::now();
  forget_expired_locked(now);
  Place& place = place_locked(host, port);
  const bool check = place.led_back_at.has_value();
  // While a place is marked, a new exchange is refused if its check is already out or the mark is
  // younger than recheck_after_; otherwise this exchange becomes the check.
  if (check && (place.checking || now - *place.led_back_at < recheck_after_)) return std::nullopt;
  // Place pointers stay valid because places_ is a deque that is only appended to.
  entries_.emplace(id, Entry{&place, ++opened_, true, false, check, false});
  if (check) place.checking = true;
  publish_locked();
  return Ticket(this, id);
}

bool OwnRequests::finish(const Id& id, Outcome outcome) {
  std::lock_guard guard(mutex_);
  const auto now = Clock::now();
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  const Entry entry = it->second;
  Place& place = *entry.place;
  if (entry.check) place.checking = false;
  bool came_back = false;
  switch (outcome) {
    case Outcome::Answered:
      // Someone else answered this port: it is not this node, and an exchange
      // open meanwhile that seems to come back did not.
      place.led_back_at.reset();
      place.answered_upto = opened_;
      entries_.erase(it);
      break;
    case Outcome::NotSent:
      if (entry.check) place.led_back_at.reset();
      entries_.erase(it);
      break;
    case Outcome::TimedOut:
    case Outcome::Cut:
      // Compares against answered_upto: with exchanges 3 and 4 open, an answer to 4 sets
      // answered_upto to 4, so a later Cut of 3 gives 3 > 4, false, and no mark.
      came_back = outcome == Outcome::Cut && entry.came_back && entry.opened > place.answered_upto;
      if (came_back)
        place.led_back_at = now;
      else if (entry.check)
        place.led_back_at.reset();
      // The closed entry stays in the map, so late copies of its id are still dropped until it is
      // forgotten.
      it->second.open = false;
      keep_locked(id, now);
      break;
  }
  forget_expired_locked(now);
  publish_locked();
  return came_back;
}

bool OwnRequests::drops(std::string_view id) {
  // An id of any other length cannot be one of ours, so it is rejected before the lock is taken.
  if (id.size() != std::tuple_size_v<Id>) return false;
  Id key;
  std::ranges::copy(id, key.begin());
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  // Only an arrival while the exchange is open counts as coming back; a late one just sets
  // arrived, which awaiting() reads.
  if (it->second.open) it->second.came_back = true;
  it->second.arrived = true;
  return true;
}

bool OwnRequests::awaiting() const {
  std::lock_guard guard(mutex_);
  return std::ranges::any_of(entries_, [](const auto& e) { return e.second.open || !e.second.arrived; });
}

bool OwnRequests::led_back(std::string_view host, std::uint16_t port) const {
  return led_back_on_all(host, std::span<const std::uint16_t>(&port, 1));
}

bool OwnRequests::led_back_on_all(std::string_view host, std::span<const std::uint16_t> ports) const {
  if (ports.empty() || !any_marked_.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(mutex_);
  const auto now = Clock::now();
  return std::ranges::all_of(ports, [&](std::uint16_t port) {
    const Place* place = find_place_locked(host, port);
    return place && leads_back_locked(*place, now);
  });
}

OwnRequests::Place& OwnRequests::place_locked(std::string_view host, std::uint16_t port) {
  for (Place& p : places_)
    if (p.port == port && p.host == host) return p;
  Place& p = places_.emplace_back();
  p.host = std::string(host);
  p.port = port;
  return p;
}

const OwnRequests::Place* OwnRequests::find_place_locked(std::string_view host, std::uint16_t port) const {
  for (const Place& p : places_)
    if (p.port == port && p.host == host) return &p;
  return nullptr;
}

bool OwnRequests::leads_back_locked(const Place& place, Clock::time_point now) const {
  return place.led_back_at && (place.checking || now - *place.led_back_at < recheck_after_);
}

void OwnRequests::keep_locked(const Id& id, Clock::time_point now) {
  // When the ring is full, the oldest kept id is forgotten early to make room for the new one.
  if (kept_count_ == kMaxUnanswered) {
    // The oldest goes first. Ids are never reused: an entry under its id is
    // the one kept.
    if (auto it = entries_.find(kept_[kept_first_].id); it != entries_.end() && !it->second.open) entries_.erase(it);
    kept_first_ = (kept_first_ + 1) % kMaxUnanswered;
    --kept_count_;
  }
  kept_[(kept_first_ + kept_count_) % kMaxUnanswered] = Kept{now + kKeepUnanswered, id};
  ++kept_count_;
}

void OwnRequests::forget_expired_locked(Clock::time_point now) {
  // The ring is ordered by expiry, since each until is now plus a constant and the clock is
  // monotonic, so the loop stops at the first id that has not expired.
  while (kept_count_ > 0 && kept_[kept_first_].until <= now) {
    if (auto it = entries_.find(kept_[kept_first_].id); it != entries_.end() && !it->second.open) entries_.erase(it);
    kept_first_ = (kept_first_ + 1) % kMaxUnanswered;
    --kept_count_;
  }
}

void OwnRequests::publish_locked() {
  tracked_.store(entries_.size(), std::memory_order_release);
  // With no place marked, led_back_on_all() answers false without taking the lock.
  any_marked_.store(std::ranges::any_of(places_, [](const Place& p) { return p.led_back_at.has_value(); }),
                    std::memory_order_release);
}

}  // namespace tolvex::seed
