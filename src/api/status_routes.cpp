#include "api/route_groups.hpp"

namespace tolvex::api {

void register_status_routes(server::RouteTable&, const StatePtr&) {}

}  // namespace tolvex::api
