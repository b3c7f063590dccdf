// One contributor round against the seed, as the node's job poll loop calls it.
//
// Until the contributor side of the mesh lands, a round takes no jobs: while
// the run state allows work it only asks the seed's health route (within
// seed.limits.health_probe), so that the loop still learns whether the seed
// answers. The mesh's issue replaces this with the real poll, run and submit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "mesh/seed_client.hpp"
#include "scheduler/node_scheduler.hpp"

namespace tolvex::mesh {

// The round against seed.host on `port` (the loop picks the port; seed.ports
// is not read). true: a job was run and reported; false: the seed had no job
// for this node, or the run state forbids work (then no request is made); an
// error text: no usable exchange with the seed on this port.
boost::asio::awaitable<std::expected<bool, std::string>> worker_job_cycle(const scheduler::NodeScheduler& scheduler,
                                                                          SeedClient seed, std::uint16_t port);

}  // namespace tolvex::mesh
