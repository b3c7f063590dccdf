/*
 * Maps a request path to a file under the web root and builds its reply. The path loses its
 * leading slashes and is screened for forbidden characters. It is then joined to the root and,
 * unless it names the entry page, resolved with canonical and compared component by component with
 * the resolved root. The chosen file is opened nonblocking and handed to file_response as a
 * descriptor, and a target that is not a regular file falls back to index.html.
 * serve_static_file_off_loop runs the same function on a thread pool through run_on.
 */
#include "server/static_files.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "common/hand_off.hpp"
#include "common/posix_fd.hpp"
#include "common/thread_pool.hpp"
#include "server/response.hpp"

namespace tolvex::server {

namespace fs = std::filesystem;

// extension() is only the part from the last dot, so "app.min.js" gives ".js" and "x.tar.gz" gives
// ".gz", which falls to application/octet-stream.
std::string_view content_type_for(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".js") return "application/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".html") return "text/html";
  if (ext == ".json") return "application/json";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

namespace {

// The reply streaming the whole file, which was found: one that cannot be
// opened (no descriptors left, no permission) is an error, never an empty
// page; one that opens as anything but a regular file (a FIFO put in its
// place; O_NONBLOCK keeps it from blocking the open) gets an empty body.
Response whole_file(std::string_view content_type, const fs::path& file) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return file_open_failed_response("Dashboard file", errno);
  if (auto reply = file_response(content_type, std::move(fd))) return std::move(*reply);
  return bytes_response(content_type, "");
}

// Takes owning copies because the coroutine frame outlives the caller's string_view once it is
// handed to the pool.
boost::asio::awaitable<Response> serve_in_pool(std::string path, fs::path web_root) {
  co_return serve_static_file(path, web_root);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Component-wise: `inner` equals `root` or lies below it.
bool lies_under(const fs::path& inner, const fs::path& root) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

}  // namespace

Response serve_static_file(std::string_view path, const fs::path& web_root) {
  std::string_view rel = path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. Any "..",
  // even inside a name such as "a..b.js", is refused.
  if (rel.find("..") != std::string_view::npos ||
      rel.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
    return error_response(403, "Forbidden: Invalid asset path");

  const fs::path index = web_root / "index.html";
  fs::path target;
  // The entry page is taken as is, without canonical resolution.
  if (rel.empty() || rel == "index.html") {
    target = index;
  } else {
    target = web_root / fs::path(std::string(rel));
    std::error_code root_ec, cand_ec;
    auto root_real = fs::canonical(web_root, root_ec);
    auto cand_real = fs::canonical(target, cand_ec);
    // When either path cannot be resolved (for example, the file does not exist), the comparison
    // is skipped and the lookup below picks index.html or the note.
    if (!root_ec && !cand_ec && !lies_under(cand_real, root_real))
      return error_response(403, "Forbidden: Path traversal outside root denied");
  }

  // is_regular follows symlinks and reports false on any error.
  if (is_regular(target)) return whole_file(content_type_for(target), target);
  std::error_code ec;
  if (fs::exists(index, ec)) return whole_file("text/html", index);
  return bytes_response("text/plain", "Tolvex Dashboard UI not found. Build apps/desktop first.");
}

boost::asio::awaitable<Response> serve_static_file_off_loop(std::string path, fs::path web_root,
                                                            const common::ThreadPool* file_pool) {
  // Without a pool the lookup blocks the current thread.
  if (!file_pool) co_return serve_static_file(path, web_root);
  co_return co_await common::run_on(file_pool->executor(), serve_in_pool(std::move(path), std::move(web_root)));
}

}  // namespace tolvex::server
