// The memory of reply texts that grow with a table (the whole ledger, the
// peer table, the lists of the ledger), held while they are sent.
//
// Kinds of text:
// - The newest text of a table (newest()): made whatever the budget holds and
//   charged nothing while it is the newest, so a reader of the table as it is
//   now is never refused, however large the table has grown and whatever
//   older texts slow readers hold. There is one per table.
// - An older text (retire()): a newer text of its table was made. From then
//   on it is charged its size until its last reader lets go of it.
// - A text made for one request (reserve(), grow() then fill()): room is
//   asked for before the text is written, sized from an estimate (the last
//   such text), so a request that will be refused costs no build; once
//   written, the room is grown to the text's own size before the text is
//   let out (a text that does not fit is refused then, before a byte of it
//   is sent), and the text is charged that. A text larger than the whole
//   budget takes all of it, so it is served once nothing else holds room,
//   and is charged the capacity: what it has beyond is charged nothing, as
//   a newest text is not.
//
// Readers: a reply sending a text registers as its reader (track()) and
// reports its progress (what it has taken: written, less what still waits in
// its socket's send queue). A reader falls behind when, past a grace time
// (kReaderGrace), it
// would not take the whole reply within `keep_pace` at the pace it has had
// (or has taken longer already). Readers of older texts that fall behind are
// cut (their connection is shut down) whenever the budget is swept: when a
// text retires, when a reader starts and when room is asked for. When what is
// charged passes the capacity (or room is asked for that does not fit), the
// slowest charged texts are cut too, their readers all at once, slowest
// first, until it fits; a text one of whose readers has taken nothing yet is
// not picked, so no reply is cut before its first byte. The newest texts'
// readers are never cut. So what the
// budget holds is the newest texts, shared by everyone reading them, and
// what readers keeping pace hold, within the capacity.
//
// Thread-safe; one budget is shared by every connection of one server.
// Create it through std::make_shared (texts hold it).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::server {

class HeldText;

class ReplyBudget : public std::enable_shared_from_this<ReplyBudget> {
 public:
  using Clock = std::chrono::steady_clock;
  // A reader is judged only once it has been sent to this long.
  static constexpr Clock::duration kReaderGrace = std::chrono::milliseconds(500);

  class Reader;

  // Room asked for a text made for one request, held until the text is
  // filled in (or the reservation dropped).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), units_(o.units_) { o.units_ = 0; }
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { reset(); }
    std::uint64_t units() const { return units_; }
    void reset();

   private:
    friend class ReplyBudget;
    Reservation(std::shared_ptr<ReplyBudget> budget, std::uint64_t units) : budget_(std::move(budget)), units_(units) {}
    std::shared_ptr<ReplyBudget> budget_;
    std::uint64_t units_ = 0;
  };

  // `grace` is kReaderGrace but in tests.
  ReplyBudget(std::uint64_t capacity, Clock::duration keep_pace, Clock::duration grace = kReaderGrace)
      : capacity_(capacity), keep_pace_(keep_pace), grace_(grace) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  // Bytes charged now: older texts, texts made for one request, reservations.
  std::uint64_t in_use() const;
  // Readers cut so far (for tests and diagnostics).
  std::uint64_t readers_cut() const;

  // Given the buffer of a text's bytes once no one holds the text any more.
  using Recycle = std::function<void(std::string)>;

  // `bytes` as the newest text of its table. `recycle`, when given, is called
  // with the buffer of `bytes` once the text's last holder (reader or not)
  // has let go of it, on that holder's thread, outside the budget's lock.
  std::shared_ptr<const HeldText> newest(std::string bytes, Recycle recycle = {});
  // A newer text of `text`'s table was made: `text` is charged from now on
  // and the budget is swept. Nothing for a text that is charged already.
  void retire(const std::shared_ptr<const HeldText>& text);

  // Room for about `estimate` bytes, once it fits under the capacity: at once
  // when it does, else after sweeping (which may cut slow readers of charged
  // texts) and waiting, up to `deadline`, for readers to let go. Nothing when
  // no room came in time.
  boost::asio::awaitable<std::optional<Reservation>> reserve(std::uint64_t estimate, Clock::time_point deadline);
  // Grows `room` (of this budget, or empty) to `units` (at most the
  // capacity), as reserve() asks for room: true once it holds that much;
  // false, with `room` as it was, when no room came by `deadline`.
  boost::asio::awaitable<bool> grow(Reservation& room, std::uint64_t units, Clock::time_point deadline);
  // `bytes` as a text made for one request, in `room` (grown to its size
  // first): charged its size, or the capacity when it is larger, in place of
  // the room.
  std::shared_ptr<const HeldText> fill(Reservation room, std::string bytes);

  // Registers a reply of `total` bytes that sends `text`; `cut` (called under
  // the budget's lock, so it must only signal, never wait) ends the reply
  // early; `queued` (when given, also called under the lock) tells how many
  // of the bytes written are still queued for the reader, not yet taken (a
  // socket's send queue), so that its pace is what it has taken. The reader
  // must be destroyed before whatever `cut` and `queued` touch.
  using Queued = std::function<std::uint64_t()>;
  std::unique_ptr<Reader> track(const std::shared_ptr<const HeldText>& text, std::uint64_t total,
                                std::function<void()> cut, Queued queued = {});

 private:
  friend class HeldText;
  friend class Reader;

  // Under mutex_.
  void sweep(std::uint64_t wanted);
  bool behind(const Reader& r, Clock::time_point now) const;
  void cut(Reader& r);
  void mark_leaving(HeldText& text);
  void cut_all(HeldText& text);
  void release(std::uint64_t units);
  void forget(HeldText& text);

  const std::uint64_t capacity_;
  const Clock::duration keep_pace_;
  const Clock::duration grace_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  // Charge of texts whose readers have all been cut, not yet let go.
  std::uint64_t leaving_ = 0;
  std::uint64_t cut_ = 0;
  // Charged texts (older texts and texts made for one request).
  std::vector<HeldText*> charged_;
};

// A text held in the budget; immutable once made. Shared by its readers.
class HeldText {
 public:
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;
  ~HeldText();
  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  friend class ReplyBudget;
  friend class ReplyBudget::Reader;
  HeldText(std::string bytes, std::shared_ptr<ReplyBudget> budget, std::uint64_t charge, bool own,
           ReplyBudget::Recycle recycle = {})
      : bytes_(std::move(bytes)),
        budget_(std::move(budget)),
        recycle_(std::move(recycle)),
        charged_(charge),
        own_(own) {}

  std::string bytes_;  // never changed while the text lives; handed to recycle_ at its end
  const std::shared_ptr<ReplyBudget> budget_;
  const ReplyBudget::Recycle recycle_;
  // Under the budget's mutex.
  mutable std::uint64_t charged_;
  mutable bool own_;  // made for one request: its readers are cut only to make room
  mutable bool leaving_ = false;
  mutable std::vector<ReplyBudget::Reader*> readers_;
};

class ReplyBudget::Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();
  // Bytes of the reply written so far.
  void sent(std::uint64_t bytes);

 private:
  friend class ReplyBudget;
  Reader(std::shared_ptr<const HeldText> text, std::uint64_t total, std::function<void()> cut, Queued queued)
      : text_(std::move(text)), total_(total), cut_(std::move(cut)), queued_(std::move(queued)) {}
  // Bytes the reader has taken: written, less what is still queued for it.
  std::uint64_t taken() const;

  const std::shared_ptr<const HeldText> text_;
  const Clock::time_point start_ = Clock::now();
  const std::uint64_t total_;
  const std::function<void()> cut_;
  const Queued queued_;
  std::atomic<std::uint64_t> sent_{0};
  bool cut_done_ = false;  // under the budget's mutex
};

}  // namespace tolvex::server
