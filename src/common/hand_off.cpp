#include "common/hand_off.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tolvex::common {

namespace hand_off_detail {

// One per execution context that has handed work off: the holds on it. Asio
// shuts a context's services down newest first, so this one's shutdown runs
// while the context's scheduler still holds every queued handler: it waits
// there until the last hold is gone, and only then are the handlers (the
// results delivered meanwhile among them) destroyed with the context.
class HandOffs : public boost::asio::execution_context::service {
 public:
  using key_type = HandOffs;
  static boost::asio::execution_context::id id;

  explicit HandOffs(boost::asio::execution_context& context) : service(context) {}

  void take() {
    std::lock_guard lock(mutex_);
    ++held_;
  }
  // Notified under the lock: the waiter, which may destroy the context (and
  // this service) as soon as it sees zero, cannot see it before the unlock.
  void release() {
    std::lock_guard lock(mutex_);
    if (--held_ == 0) released_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return held_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::size_t held_ = 0;
};

boost::asio::execution_context::id HandOffs::id;

boost::asio::execution_context& context_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::query(executor, boost::asio::execution::context);
}

}  // namespace hand_off_detail

ContextHold::ContextHold(boost::asio::execution_context& context)
    : held_(&boost::asio::use_service<hand_off_detail::HandOffs>(context)) {
  held_->take();
}

ContextHold::~ContextHold() {
  if (held_) held_->release();
}

}  // namespace tolvex::common
