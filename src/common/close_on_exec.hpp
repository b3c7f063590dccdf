// Descriptors that programs the node starts do not inherit. Boost.Asio makes
// its own event descriptors close-on-exec but not its sockets (plain socket()
// and accept()), so a curl child would keep the node's listeners and client
// connections open for as long as it runs: a reply's connection would not
// close, and a restarted node could not bind its port. Sockets are therefore
// opened here with SOCK_CLOEXEC, and accepted ones marked right after accept;
// the process runner also closes everything above standard error in the child,
// which covers the moment between an accept and its marking.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace tolvex::common {

// Marks `fd` close-on-exec; false (errno set) on failure.
inline bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Opens `socket` (a socket or an acceptor) for `protocol`, as its open() does,
// with a descriptor that is close-on-exec from its creation.
template <class Socket, class Protocol>
void open_close_on_exec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace tolvex::common
