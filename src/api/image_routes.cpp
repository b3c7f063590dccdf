// GET /api/images/<name>: the pictures the engine rendered, served from its
// generated-images directory. Only names the engine gives its files are
// served ("tolvex-" or "vec-", 16 lower-case hex digits, ".png" or ".svg"), and
// only regular files reached without following a link, so no request can read
// a file outside that directory. The file goes out as a range of the open
// file, streamed by the connection, never read into memory. Never relayed; no
// access class.
#include <fcntl.h>

#include <cerrno>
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

// Whether open's `error_number` says there is no such regular file to serve
// (missing, a link, a socket) rather than that one could not be opened.
bool names_no_file(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP || error_number == ENXIO;
}

// The regular file `name` in `dir`, opened without following a link: 404 when
// it is missing, a link or anything but a regular file, 500 when it is there
// but cannot be opened (no descriptors left, say). (Handlers run on the
// handler pool, so the open and stat stay off the event loops.)
Response open_image(const std::filesystem::path& dir, std::string_view name) {
  common::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  common::UniqueFd file(dir_fd.get() < 0 ? -1
                                         : ::openat(dir_fd.get(), std::string(name).c_str(),
                                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    const int error_number = errno;
    return names_no_file(error_number) ? server::error_response(404, kNotFound)
                                       : server::file_open_failed_response("Generated image", error_number);
  }
  auto reply = server::file_response(name.ends_with(".svg") ? "image/svg+xml" : "image/png", std::move(file));
  if (!reply) return server::error_response(404, kNotFound);
  reply->fields = kImageFields;
  return std::move(*reply);
}

Reply image(Call call) {
  std::string_view name = call.request.path;
  while (name.starts_with(kImagePrefix)) name.remove_prefix(kImagePrefix.size());
  name = common::trim(name);
  if (!engine::is_generated_image_name(name)) co_return server::error_response(404, kNotFound);
  co_return open_image(engine::generated_images_dir(*call.state.engine), name);
}

}  // namespace

void register_image_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state, {{RouteId::Images, image}});
}

}  // namespace tolvex::api
