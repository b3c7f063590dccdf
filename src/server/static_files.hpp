// The dashboard's files: every request no route takes is answered from the web
// root, unknown paths with index.html (the dashboard routes on the client).
// Every reply is 200 except the two refusals (403). A file goes out as a range
// of the open file (server/http_types.hpp), streamed by the connection, never
// read into memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace tolvex::common {
class ThreadPool;
}

namespace tolvex::server {

// The Content-Type for a file name by its extension (exact, case-sensitive).
std::string_view content_type_for(const std::filesystem::path& file);

// The reply for `path` (the request path) under `web_root`: 403 "Forbidden:
// Invalid asset path" for "..", ":", "\" or NUL in it, 403 "Forbidden: Path
// traversal outside root denied" when it resolves outside the root; otherwise
// the file, else index.html (each opened as a file range; one that does not
// open gets an empty body), else a short plain-text note. Looks paths up and
// opens files, so it blocks: the server calls it through
// serve_static_file_off_loop.
Response serve_static_file(std::string_view path, const std::filesystem::path& web_root);

// The same reply, looked up and opened on `file_pool` (the server context's:
// a few threads of its own, so that neither the event loops nor the API's
// handlers, which wait on the node's locks, hold a page load up); resumes on
// the caller's executor. Without a pool (a context built alone, in tests) it
// is looked up in place.
boost::asio::awaitable<Response> serve_static_file_off_loop(std::string path, std::filesystem::path web_root,
                                                            const common::ThreadPool* file_pool);

}  // namespace tolvex::server
