// Whole-file reads and replace-by-rename writes. A file written whole goes to
// a temporary file in the same directory, is synced and renamed over the old
// one, so a crash leaves either the old or the new content, never a mix.
#pragma once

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

}  // namespace tolvex::common
