// Room for the one operation that resumes a waiting coroutine, made with the
// wait: handing the waiter its answer later (from another thread, once a
// change stands or a lock is free) then asks the heap for nothing.
//
// post_in_room(executor, room, fn) posts `fn` with its operation in `room`
// when `executor` is an io_context's own (the node's handler pool and every
// coroutine spawned on an io_context run on one): Asio takes the operation's
// memory from the handler's allocator, and an io_context queues it without
// more. On any other executor (a strand, say) the post takes its memory from
// the heap and may throw std::bad_alloc, posting nothing. A room holds one
// operation at a time; one larger than the room (none is: a few pointers)
// takes its memory from the heap. The room must outlive the operation (until
// it runs, or its context is destroyed with it unrun).
//
// Asio-heavy: include from .cpp files and from headers that use Asio anyway.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <new>
#include <utility>

namespace tolvex::common {

struct ResumeRoom {
  static constexpr std::size_t kBytes = 256;
  alignas(std::max_align_t) std::byte block[kBytes];
  bool taken = false;
};

template <class T>
struct ResumeRoomAllocator {
  using value_type = T;
  ResumeRoom* room;

  explicit ResumeRoomAllocator(ResumeRoom* r) noexcept : room(r) {}
  template <class U>
  ResumeRoomAllocator(const ResumeRoomAllocator<U>& other) noexcept : room(other.room) {}

  T* allocate(std::size_t n) {
    if (!room->taken && n * sizeof(T) <= ResumeRoom::kBytes && alignof(T) <= alignof(std::max_align_t)) {
      room->taken = true;
      return reinterpret_cast<T*>(room->block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<std::byte*>(p) == room->block)
      room->taken = false;
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const ResumeRoomAllocator<U>& other) const noexcept {
    return room == other.room;
  }
};

template <class Fn>
void post_in_room(const boost::asio::any_io_executor& executor, ResumeRoom& room, Fn fn) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>())
    boost::asio::post(*io, boost::asio::bind_allocator(ResumeRoomAllocator<void>(&room), std::move(fn)));
  else
    boost::asio::post(executor, std::move(fn));
}

}  // namespace tolvex::common
