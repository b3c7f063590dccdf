#include <cstdio>

#ifdef TOLVEX_HAVE_NODE
#include "node/main_body.hpp"
int main(int argc, char** argv) { return tolvex::node::main_body(argc, argv); }
#else
int main() {
  std::puts("tolvex-node: node core not built yet");
  return 0;
}
#endif
