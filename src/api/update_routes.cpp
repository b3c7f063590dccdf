// The updater's routes: the auto-update switch, the on-demand release check
// and the release manifests other nodes and the mobile client read. The server
// runs the LoopbackAdmin checks before the switch's POST and the check.
#include "api/route_groups.hpp"
#include "common/json_codec.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"
#include "updater/update_check.hpp"

namespace tolvex::api {

namespace {

// Exactly "android" in any ASCII letter case (no decoding, no trimming).
bool is_android_platform(std::string_view text) {
  constexpr std::string_view kAndroid = "android";
  if (text.size() != kAndroid.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAndroid[i]) return false;
  }
  return true;
}

template <class Record>
Response unwrapped(const Record& record) {
  return server::json_response(200, json::to_value(record));
}

Reply autoupdate_get(Call call) { co_return unwrapped(updater::updater_status(*call.state.updater)); }

Reply autoupdate_set(Call call) {
  // Only a JSON false switches off; a missing key, any other value or an
  // unparsable body switches on.
  const json::Value body = body_or_empty(call.request);
  updater::set_auto_update(*call.state.updater, json::on_unless_false(body, "enabled"));
  co_return unwrapped(updater::updater_status(*call.state.updater));
}

Reply updates_check(Call call) { co_return unwrapped(co_await updater::check_for_updates(*call.state.updater)); }

Reply updates_manifest(Call call) {
  if (is_android_platform(server::query_value(call.request.query, "platform").value_or("")))
    co_return unwrapped(updater::mobile_release_info(*call.state.updater));
  // A node that fetched this from its seed gets this node's own manifest, as
  // a seed answers: asking the sources again could lead back here.
  if (server::is_relayed(call.request))
    co_return unwrapped(updater::builtin_manifest(*call.state.updater, call.state.updater->is_seed));
  co_return unwrapped(co_await updater::fetch_release_manifest(*call.state.updater));
}

Reply updates_manifest_android(Call call) { co_return unwrapped(updater::mobile_release_info(*call.state.updater)); }

}  // namespace

void register_update_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {
                 {RouteId::AutoupdateGet, autoupdate_get},
                 {RouteId::AutoupdateSet, autoupdate_set},
                 {RouteId::UpdatesCheck, updates_check},
                 {RouteId::UpdatesManifest, updates_manifest},
                 {RouteId::UpdatesManifestAndroid, updates_manifest_android},
             });
}

}  // namespace tolvex::api
