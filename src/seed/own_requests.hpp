// Whether a port of the seed a node asks leads back to the node itself.
//
// Every request a node sends its seed on its own account carries a fresh
// random id in the head field kRequestIdName. The node's server hands the id
// of each request it reads to drops(): an id of one of this node's own
// exchanges, open or ended without a reply a while ago, is dropped unanswered
// (the server resets the connection and writes no byte).
//
// What the node learns from that is bounded by what an outsider could fake:
// anyone who saw a request on the wire can send its id to the node again. So
// the node learns only from its own exchanges, never from an id alone:
// - An exchange that got any byte of a reply was answered by someone other
//   than this node (its server writes nothing to a request it drops): the
//   answer stands, whatever arrived under its id, and shows that its port is
//   not this node.
// - An exchange whose id reached the server while it was open, and whose
//   connection then ended without a byte of reply (the server's reset, or the
//   close a forwarder in between turns it into), came back: it ends as
//   common::HttpClientError::BackToSelf, and its port is marked as leading
//   back -- unless an exchange with that port that opened before it has been
//   answered since, which shows the id was not its own request coming back.
//   An exchange that ran out of time is not taken to have come back, whatever
//   arrived under its id. (So an outsider who repeats ids can mark a port
//   only while no seed answers there, and only until its next check.)
// - The id of an exchange that ended without a reply is kept a while (its
//   request may still wait in the server's accept queue): a late copy is
//   dropped, so a request of this node is handled once, by its sender, who
//   took it as unanswered. Such a late arrival marks nothing.
// A mark holds for recheck_after; then the next exchange with the port goes
// out again (one at a time, the others still ending as BackToSelf at once),
// and its outcome renews or clears the mark. So a port that leads back is sent
// about one request per recheck period, and nothing anyone sends keeps the
// node from asking a seed that answers.
//
// Thread-safe: exchanges open and finish on any thread while the server's
// loops look ids up; one mutex, held briefly, never across a wait. Finishing
// an exchange, or dropping its ticket unfinished while an exception unwinds,
// takes no memory.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tolvex::seed {

// The head field that carries a request's id.
inline constexpr std::string_view kRequestIdName = "X-Tolvex-Request-Id";

class OwnRequests {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the id of an exchange that ended without its reply is known,
  // and how many such ids are known at most (the oldest forgotten first).
  static constexpr std::chrono::minutes kKeepUnanswered{10};
  static constexpr std::size_t kMaxUnanswered = 4096;
  // How long a port that led back is taken to lead back before it is asked again.
  static constexpr std::chrono::seconds kRecheckAfter{60};

  // How an exchange ended.
  enum class Outcome : std::uint8_t {
    Answered,  // at least one byte of a reply came
    NotSent,   // the connection could not be made: nothing went out
    TimedOut,  // no end within its time: a reply may still have been coming
    Cut,       // reset or closed before a byte of reply, or the write failed
  };

  // A request id: 32 lower-case hex digits.
  using Id = std::array<char, 32>;

  // One exchange's id, from open() until finish(). Dropped unfinished, it
  // ends as TimedOut.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    std::string_view id() const { return {id_.data(), id_.size()}; }
    // The exchange ended so. True when it came back: its request reached this
    // node's own server, and the caller is to do itself what it asked for.
    bool finish(Outcome outcome);

   private:
    friend class OwnRequests;
    Ticket(OwnRequests* owner, const Id& id) : owner_(owner), id_(id) {}
    OwnRequests* owner_;
    Id id_;
  };

  explicit OwnRequests(Clock::duration recheck_after = kRecheckAfter);

  // A new id for an exchange with host:port; nothing when host:port leads
  // back (send nothing there). When its mark is due for a check, the ticket
  // is that check.
  std::optional<Ticket> open(std::string_view host, std::uint16_t port);
  // The server read a request with this id: true when it is one of this
  // node's own (open, or kept after it went unanswered), and then the request
  // is to be dropped without a byte of answer.
  bool drops(std::string_view id);
  // Whether host:port leads back to this node now (marked and not due for a check).
  bool led_back(std::string_view host, std::uint16_t port) const;
  // Whether every one of `ports` (at least one) of `host` leads back: the seed
  // there is this node itself.
  bool led_back_on_all(std::string_view host, std::span<const std::uint16_t> ports) const;
  // Whether any id is open or kept: when not, no request can be this node's own.
  bool tracking() const { return tracked_.load(std::memory_order_acquire) != 0; }
  // Whether a request of this node may still reach its server: an exchange is
  // open, or one that ended unanswered has not had its request arrive yet.
  bool awaiting() const;

 private:
  struct Place {
    std::string host;
    std::uint16_t port = 0;
    std::optional<Clock::time_point> led_back_at;  // marked since
    bool checking = false;                         // the check of a due mark is out
    std::uint64_t answered_upto = 0;               // exchanges opened up to here were answered after
  };
  struct Entry {
    Place* place = nullptr;
    std::uint64_t opened = 0;  // its place in the order exchanges opened
    bool open = true;
    bool came_back = false;
    bool check = false;
    bool arrived = false;  // a request with its id reached the server
  };
  struct IdHash {
    std::size_t operator()(const Id& id) const { return std::hash<std::string_view>{}({id.data(), id.size()}); }
  };
  // Ids of exchanges that ended unanswered, oldest first, with when they go:
  // a ring made at start, so keeping one takes no memory.
  struct Kept {
    Clock::time_point until;
    Id id;
  };

  bool finish(const Id& id, Outcome outcome);
  Place& place_locked(std::string_view host, std::uint16_t port);
  const Place* find_place_locked(std::string_view host, std::uint16_t port) const;
  bool leads_back_locked(const Place& place, Clock::time_point now) const;
  void keep_locked(const Id& id, Clock::time_point now);
  void forget_expired_locked(Clock::time_point now);
  void publish_locked();

  const Clock::duration recheck_after_;
  mutable std::mutex mutex_;
  std::unordered_map<Id, Entry, IdHash> entries_;
  std::unique_ptr<Kept[]> kept_;
  std::size_t kept_first_ = 0, kept_count_ = 0;
  std::deque<Place> places_;  // a few: the seed's and the job seed's ports
  std::uint64_t opened_ = 0;
  std::atomic<bool> any_marked_{false};
  std::atomic<std::size_t> tracked_{0};
};

}  // namespace tolvex::seed
