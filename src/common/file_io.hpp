// Whole-file reads and replace-by-rename writes. A file written whole goes to
// a temporary file in the same directory, is synced and renamed over the old
// one, so a crash leaves either the old or the new content, never a mix.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvex::common {

// The whole content as bytes; the error of open/read otherwise (ENOENT for a
// missing file, EISDIR for a directory).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes `bytes` to "<path>.tmp-<random>" with `mode`, fsyncs it, renames it
// over `path` (whose mode becomes `mode` as well) and fsyncs the directory.
// On failure the temporary file is removed and `path` is left as it was.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned mode = 0644);

// Moves a file that does not read aside, beside itself, as
// "<path>.invalid-<unix seconds>" (`now_seconds`), or, when a file of that name
// is there already (a second one set aside within the same second),
// "<path>.invalid-<unix seconds>-<n>" with the first n from 2 up that is free:
// no file set aside earlier is ever replaced. The name it was given, or the
// rename's error (`path` then stays where it is). Without `now_seconds`, the
// clock's.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::int64_t now_seconds);
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path);

}  // namespace tolvex::common
