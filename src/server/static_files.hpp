// The dashboard's files: every request no route takes is answered from the web
// root, unknown paths with index.html (the dashboard routes on the client).
// Every reply is 200 except the two refusals (403).
#pragma once

#include <filesystem>
#include <string_view>

#include "server/http_types.hpp"

namespace tolvex::server {

// The Content-Type for a file name by its extension (exact, case-sensitive).
std::string_view content_type_for(const std::filesystem::path& file);

// Reads the file for `path` (the request path) under `web_root`: 403 "Forbidden:
// Invalid asset path" for "..", ":", "\" or NUL in it, 403 "Forbidden: Path
// traversal outside root denied" when it resolves outside the root; otherwise
// the file, else index.html, else a short plain-text note.
Response serve_static_file(std::string_view path, const std::filesystem::path& web_root);

}  // namespace tolvex::server
