// A file descriptor that closes itself, a write that finishes what it starts,
// and which system errors are the process's own shortage.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tolvex::common {

// Whether a system call failed for want of what this process itself holds or
// may take (a descriptor, memory, a thread or process), rather than for what
// it was asked to do: the same call may succeed once some is freed.
constexpr bool is_own_shortage(int errno_value) {
  return errno_value == EMFILE || errno_value == ENFILE || errno_value == ENOMEM || errno_value == ENOBUFS ||
         errno_value == EAGAIN;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now so that a failing close can be reported; errno tells why.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes every byte (retrying short writes and EINTR); false with errno set on failure.
// Each write() takes at most 64 KiB: one write of a whole model chunk (2 MiB)
// into the page cache measured several times slower than the same bytes in
// 64 KiB pieces, and pieces of 128 KiB or more varied widely from run to run.
inline bool write_all(int fd, std::string_view bytes) {
  constexpr std::size_t kMostPerWrite = 64 * 1024;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMostPerWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tolvex::common
