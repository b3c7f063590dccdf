// GET /api/images/<name>: the pictures the engine rendered, served from its
// generated-images directory. Only names the engine gives its files are
// served ("tolvex-" or "vec-", 16 lower-case hex digits, ".png" or ".svg"), and
// only regular files reached without following a link, so no request can read
// a file outside that directory. The file goes out as a range of the open
// file, streamed by the connection, never read into memory. Never relayed; no
// access class.
#include <fcntl.h>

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

// The regular file `name` in `dir`, opened without following a link; nothing
// when it is missing, a link or anything but a regular file. (Handlers run on
// the handler pool, so the open and stat stay off the event loops.)
std::optional<Response> open_image(const std::filesystem::path& dir, std::string_view name) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  common::UniqueFd dir_owner(dir_fd);
  common::UniqueFd file(
      ::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return server::file_response(name.ends_with(".svg") ? "image/svg+xml" : "image/png", std::move(file));
}

Reply image(Call call) {
  std::string_view name = call.request.path;
  while (name.starts_with(kImagePrefix)) name.remove_prefix(kImagePrefix.size());
  name = common::trim(name);
  if (!engine::is_generated_image_name(name)) co_return server::error_response(404, kNotFound);
  auto reply = open_image(engine::generated_images_dir(*call.state.engine), name);
  if (!reply) co_return server::error_response(404, kNotFound);
  reply->fields = kImageFields;
  co_return std::move(*reply);
}

}  // namespace

void register_image_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state, {{RouteId::Images, image}});
}

}  // namespace tolvex::api
