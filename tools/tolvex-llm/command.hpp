// Sub-command registry of the tolvex-llm developer tool. Each command lives in
// its own file and registers itself with a static Command object.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvex::tool {

using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
  Command(const char* name, const char* usage, CommandFn fn);
};

}  // namespace tolvex::tool
