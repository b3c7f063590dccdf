#include "api/route_groups.hpp"

namespace tolvex::api {

void register_market_routes(server::RouteTable&, const StatePtr&) {}

}  // namespace tolvex::api
