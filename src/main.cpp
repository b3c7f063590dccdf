#include "api/api.hpp"
#include "node/main_body.hpp"

int main(int argc, char** argv) { return tolvex::node::main_body(argc, argv, tolvex::api::make_connection_handler()); }
