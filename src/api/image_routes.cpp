// GET /api/images/<name>: the pictures the engine rendered, served from its
// generated-images directory. Only names the engine gives its files are
// served ("tolvex-" or "vec-", 16 lower-case hex digits, ".png" or ".svg"), and
// only regular files reached without following a link, so no request can read
// a file outside that directory. Never relayed; no access class.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "api/route_groups.hpp"
#include "common/posix_fd.hpp"
#include "common/unicode.hpp"
#include "engine/engine_state.hpp"
#include "engine/image_path.hpp"
#include "node/node_state.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

constexpr std::string_view kImagePrefix = "/api/images/";
constexpr std::string_view kNotFound = "Generated image not found on this node";
// Pictures are shown, never run: no script, no plug-in, no navigation.
constexpr server::HeaderField kImageFields[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Cache-Control", "public, max-age=3600"},
    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
};

// The whole regular file `name` in `dir`; nothing for a link, a non-regular
// file or any read failure.
std::optional<std::string> read_image(const std::filesystem::path& dir, std::string_view name) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  common::UniqueFd dir_owner(dir_fd);
  const int fd = ::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  common::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // an error, or the file shrank while read
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Reply image(Call call) {
  std::string_view name = call.request.path;
  while (name.starts_with(kImagePrefix)) name.remove_prefix(kImagePrefix.size());
  name = common::trim(name);
  if (!engine::is_generated_image_name(name)) co_return server::error_response(404, kNotFound);
  auto bytes = read_image(engine::generated_images_dir(*call.state.engine), name);
  if (!bytes) co_return server::error_response(404, kNotFound);
  Response r;
  r.content_type = name.ends_with(".svg") ? "image/svg+xml" : "image/png";
  r.fields = kImageFields;
  r.body = std::move(*bytes);
  co_return r;
}

}  // namespace

void register_image_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state, {{RouteId::Images, image}});
}

}  // namespace tolvex::api
