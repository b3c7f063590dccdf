#include "api/api.hpp"
#include "mesh/pipeline.hpp"
#include "node/main_body.hpp"

int main(int argc, char** argv) {
  return tolvex::node::main_body(argc, argv, tolvex::api::make_connection_handler(), tolvex::mesh::run_compute_job);
}
