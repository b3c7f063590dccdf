// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tolvex::common {

// The file's bytes, or the system's error text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path` (created with `mode`), syncs
// it, renames it over `path` and syncs the directory. On failure the old file
// is left as it was and the temporary file is removed. Returns the system's
// error text on failure.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   mode_t mode = 0600);

}  // namespace tolvex::common
