// One registration function per route group; each lives in its own file and is
// written as api/helpers.hpp describes.
#pragma once

#include "api/helpers.hpp"

namespace tolvex::api {

// Each group function takes the route table to fill and the shared node state that its handlers
// will read. The reserve group's definition, for example, passes eleven RouteId and handler pairs
// to add_routes.
void register_status_routes(server::RouteTable& routes, const StatePtr& state);
void register_admin_routes(server::RouteTable& routes, const StatePtr& state);
void register_ledger_routes(server::RouteTable& routes, const StatePtr& state);
void register_account_routes(server::RouteTable& routes, const StatePtr& state);
void register_market_routes(server::RouteTable& routes, const StatePtr& state);
// Registers the treasury routes: reserves, grants, settings, withdrawal, grant request, approval
// and denial, loans, replica mint and burn, and the dormant sweep.
void register_reserve_routes(server::RouteTable& routes, const StatePtr& state);
void register_otp_routes(server::RouteTable& routes, const StatePtr& state);
void register_evolution_routes(server::RouteTable& routes, const StatePtr& state);
void register_update_routes(server::RouteTable& routes, const StatePtr& state);
void register_swarm_routes(server::RouteTable& routes, const StatePtr& state);
void register_model_routes(server::RouteTable& routes, const StatePtr& state);
void register_image_routes(server::RouteTable& routes, const StatePtr& state);
void register_compute_routes(server::RouteTable& routes, const StatePtr& state);
void register_job_queue_routes(server::RouteTable& routes, const StatePtr& state);

}  // namespace tolvex::api
