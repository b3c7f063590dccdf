/*
 * Holds the sub-command registry and dispatches to it. Each Command constructor stores its usage
 * and function under its name, and main runs the command named by argv[1] with the remaining
 * arguments. When no name matches, main lists every registered command.
 */
#include <cstdio>
#include <map>
#include <string>

#include "command.hpp"

namespace tolvex::tool {
namespace {
struct Entry {
  std::string usage;
  CommandFn fn;
};
// A function-local static is built on first use, so Command constructors in other files can
// register before main, whatever the initialisation order.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r;
  return r;
}
}  // namespace

Command::Command(const char* name, const char* usage, CommandFn fn) {
  // Registering the same name again replaces the earlier entry.
  registry()[name] = Entry{usage, std::move(fn)};
}
}  // namespace tolvex::tool

int main(int argc, char** argv) {
  auto& reg = tolvex::tool::registry();
  if (argc < 2 || !reg.contains(argv[1])) {
    std::fprintf(stderr, "usage: tolvex-llm COMMAND [ARGS]\n");
    for (auto& [name, e] : reg) std::fprintf(stderr, "  %s %s\n", name.c_str(), e.usage.c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return reg[argv[1]].fn(args);
}
