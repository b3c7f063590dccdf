#include "server/static_files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "server/response.hpp"

namespace tolvex::server {

namespace fs = std::filesystem;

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

// The whole file; a read error gives what was read (usually nothing).
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  if (rel.find("..") != std::string_view::npos ||
      rel.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
    return error_response(403, "Forbidden: Invalid asset path");

  const fs::path index = web_root / "index.html";
  fs::path target;
  if (rel.empty() || rel == "index.html") {
    target = index;
  } else {
    target = web_root / fs::path(std::string(rel));
    std::error_code root_ec, cand_ec;
    auto root_real = fs::canonical(web_root, root_ec);
    auto cand_real = fs::canonical(target, cand_ec);
    if (!root_ec && !cand_ec && !lies_under(cand_real, root_real))
      return error_response(403, "Forbidden: Path traversal outside root denied");
  }

  if (is_regular(target)) return bytes_response(content_type_for(target), read_whole(target));
  std::error_code ec;
  if (fs::exists(index, ec)) return bytes_response("text/html", read_whole(index));
  return bytes_response("text/plain", "Tolvex Dashboard UI not found. Build apps/desktop first.");
}

}  // namespace tolvex::server
