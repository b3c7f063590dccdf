// Faults a benchmark arms one at a time in a running tolvex-node, loaded with
// LD_PRELOAD. The directory TOLVEX_FAULTS names holds one file per armed
// fault; the call it names takes the file away and fails once with EMFILE, as
// when the process has no descriptor free:
//   socket  the next Internet socket the node opens (a connection to its seed)
//   audit   the next open of its audit log
// Only the node itself is faulted: children it starts (curl) run unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int take(const char* fault) {
  const char* dir = getenv("TOLVEX_FAULTS");
  if (!dir || strcmp(program_invocation_short_name, "tolvex-node") != 0) return 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, fault);
  return unlink(path) == 0;
}

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if ((domain == AF_INET || domain == AF_INET6) && take("socket")) {
    errno = EMFILE;
    return -1;
  }
  return real(domain, type, protocol);
}

int open(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (strstr(path, "tolvex_audit") && take("audit")) {
    errno = EMFILE;
    return -1;
  }
  return real(path, flags, mode);
}
