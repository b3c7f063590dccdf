#include "api/route_groups.hpp"

namespace tolvex::api {

void register_otp_routes(server::RouteTable&, const StatePtr&) {}

}  // namespace tolvex::api
