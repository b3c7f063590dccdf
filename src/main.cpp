// The node: its start composes the node state, the API's route context over it
// and the HTTP server; the job pipeline gives the self-test its compute job entry.
#include "api/api.hpp"
#include "jobs/pipeline.hpp"
#include "node/main_body.hpp"

int main(int argc, char** argv) {
  return tolvex::node::main_body(argc, argv, tolvex::api::make_server_context, tolvex::jobs::run_compute_job);
}
