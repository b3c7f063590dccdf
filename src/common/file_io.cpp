/*
 * Reads whole files and writes them by replace-then-rename. set_aside moves a bad file to a fresh
 * "<path>.invalid-<seconds>" name without ever overwriting one.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/posix_fd.hpp"
#include "common/time.hpp"

namespace tolvex::common {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Opened close-on-exec so child processes do not inherit the descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned mode) {
  // Six random bytes give a twelve-hex-digit suffix. With O_EXCL, a clash with an existing file
  // fails instead of writing into it.
  std::uint8_t tag[6];
  random_bytes(tag);
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + hex_encode(std::span<const std::uint8_t>(tag));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(last_error());
  // errno is saved before unlink, which could overwrite it.
  auto fail = [&] {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // The umask may have narrowed the mode; a secret file must be exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail();
  if (!write_all(fd.get(), bytes)) return fail();
  // The data must be on disk before the rename, or a crash could leave the new name with empty
  // content.
  if (::fsync(fd.get()) != 0) return fail();
  if (::close(fd.release()) != 0) return fail();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
  auto dir = path.parent_path();
  // A bare file name lives in the current directory.
  if (dir.empty()) dir = ".";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory sync is best effort; its failure does not undo a rename that already happened.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::int64_t now_seconds) {
  // For "a.json" and 100 seconds, the first try is "a.json.invalid-100", then
  // "a.json.invalid-100-2", "-3", and so on.
  const std::string base = path.string() + ".invalid-" + std::to_string(now_seconds);
  for (unsigned n = 1;; ++n) {
    std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    // EINVAL here means RENAME_NOREPLACE is not supported. A link fails with EEXIST on a taken
    // name, which falls through to the next n.
    if (errno == EINVAL) {
      // A file system that cannot rename without replacing: a second link,
      // which is never made over an existing name, then the old one removed.
      if (::link(path.c_str(), aside.c_str()) == 0) {
        ::unlink(path.c_str());
        return aside;
      }
    }
    // Only a taken name moves on to the next n; any other error is returned with path unmoved.
    if (errno != EEXIST) return std::unexpected(last_error());
  }
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path) {
  return set_aside(path, unix_seconds(utc_now()));
}

}  // namespace tolvex::common
