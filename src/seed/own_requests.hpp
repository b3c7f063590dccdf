// Whether the seed a node asks is the node itself.
//
// Every request a node sends its seed on its own account carries a fresh
// random id in the head field kRequestIdName. The id is held here while its
// exchange is open, and kept a while after an exchange that ended without its
// reply (its request may still wait in this node's accept queue). The node's
// server hands the id of each request it reads to came_from_here(): finding
// it here shows that the request came from this very node, that is, that the
// seed name and port it went to lead back here. The server answers such a
// request with nothing (it resets the connection), the exchange that sent it
// ends as common::HttpClientError::BackToSelf, and the sender does itself what
// it asked the seed for, as the seed would. From then on led_back(host, port)
// holds for the node's life: nothing more is sent there (an exchange with it
// ends as BackToSelf at once), while the seed's other ports are still asked
// (a real seed may answer on one). A node all of whose seed ports lead back
// acts as its own seed.
//
// A request of this node is thus handled once, by the sender, whenever it
// reaches the server: while its exchange waits, or after the exchange gave
// up on it (the sender then handled it as a request with no answer).
//
// Thread-safe: exchanges open and finish ids on any thread while the server's
// loops look them up; one mutex, held briefly, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

  // One exchange's id, from open() until finish(). Destroyed unfinished, it
  // counts as unanswered.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    const std::string& id() const { return id_; }
    // The exchange ended; `answered` when its reply came whole. True when its
    // request reached this node's own server.
    bool finish(bool answered);

   private:
    friend class OwnRequests;
    Ticket(OwnRequests* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    OwnRequests* owner_;
    std::string id_;
  };

  // A new id for an exchange with host:port.
  Ticket open(std::string_view host, std::uint16_t port);
  // The server read a request with this id: true when it is one of this
  // node's own (open or kept), and then its host and port have led back here.
  bool came_from_here(std::string_view id);
  // Whether a request to host:port has come back to this node.
  bool led_back(std::string_view host, std::uint16_t port) const;
  // Whether every one of `ports` (at least one) of `host` has led back: the
  // seed there is this node itself.
  bool led_back_on_all(std::string_view host, std::span<const std::uint16_t> ports) const;
  // Whether any id is open or kept: when not, no request can be this node's own.
  bool tracking() const { return tracked_.load(std::memory_order_acquire) != 0; }

 private:
  struct Place {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Place&) const = default;
  };
  struct Entry {
    Place place;
    bool open = true;
    bool came_back = false;
  };
  bool finish(const std::string& id, bool answered);
  void forget_expired_locked(Clock::time_point now);

  // Hash and equality that take string views, so a look-up copies nothing.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  // Ids of exchanges that ended unanswered, oldest first, with when they go.
  std::deque<std::pair<Clock::time_point, std::string>> kept_;
  std::vector<Place> led_back_;
  std::atomic<bool> any_led_back_{false};
  std::atomic<std::size_t> tracked_{0};
};

}  // namespace tolvex::seed
