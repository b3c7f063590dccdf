/*
 * Gives the stores a POSIX-backed FileSystem that reads whole files, replaces files through a
 * synced temporary, appends, syncs data, reads the size and last byte, and truncates. Each failure
 * returns the errno of the failing call. posix_file_system hands out one shared instance, since
 * the class keeps no state.
 */
#include "common/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.hpp"
#include "common/posix_fd.hpp"

namespace tolvex::common {
namespace {

// Must be called right after the failing system call, before anything else can change errno.
std::unexpected<std::error_code> fail() { return std::unexpected(std::error_code(errno, std::generic_category())); }

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::optional<std::string>> read_file(const std::filesystem::path& path) override {
    auto text = common::read_file(path);
    if (text) return std::optional<std::string>(std::move(*text));
    // A missing file is a normal empty answer, not an error.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(text.error());
  }

  Result<void> replace_file(const std::filesystem::path& temporary,
                                                const std::filesystem::path& target, std::string_view data) override {
    // The rename is durable only once the directory is synced. Its name is
    // made first: nothing after the rename may fail (for memory, say) and
    // report a replacement that happened as one that did not.
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    auto written = write_temporary(temporary, data);
    // The rename is attempted only after a full, synced write. Its failure joins the same cleanup
    // path.
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = fail();
    if (!written) {
      ::unlink(temporary.c_str());  // a directory in the way is left; unlink cannot remove it
      return written;
    }
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The directory sync result is ignored, so a replacement that happened is never reported as
    // failed.
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
  }

  Result<void> append(const std::filesystem::path& path, std::string_view data) override {
    // O_APPEND puts each write at the current end even if the file grew meanwhile.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail();
    if (!write_all(fd.get(), data)) return fail();
    // The close result is checked because write errors can first surface at close.
    if (fd.close() != 0) return fail();
    return {};
  }

  Result<void> sync_data(const std::filesystem::path& path) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      // Nothing exists to sync, so the call succeeds.
      if (errno == ENOENT) return {};
      return fail();
    }
    if (::fdatasync(fd.get()) != 0) return fail();
    return {};
  }

  Result<Tail> tail(const std::filesystem::path& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return Tail{};
      return fail();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail();
    Tail t{static_cast<std::uint64_t>(st.st_size), 0};
    // The last byte is read only when the file is not empty; a size of 10 reads offset 9.
    if (t.size > 0 && ::pread(fd.get(), &t.last, 1, st.st_size - 1) != 1) return fail();
    return t;
  }

  Result<void> truncate(const std::filesystem::path& path, std::uint64_t size) override {
    // The size is cast to off_t, so it must fit that type.
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return fail();
    return {};
  }

 private:
  // The temporary file written in full and synced.
  static Result<void> write_temporary(const std::filesystem::path& temporary,
                                                          std::string_view data) {
    // O_TRUNC reuses a leftover temporary file. The fchmod after it forces 0600, because an
    // existing file keeps its old mode and new ones are narrowed by the umask.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail();
    if (::fchmod(fd.get(), 0600) != 0) return fail();
    if (!write_all(fd.get(), data)) return fail();
    if (::fdatasync(fd.get()) != 0) return fail();
    if (fd.close() != 0) return fail();
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> posix_file_system() {
  // A function-local static is built once, thread-safely; every caller shares it.
  static const auto fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace tolvex::common
