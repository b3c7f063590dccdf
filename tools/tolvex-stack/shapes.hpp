// The shapes of split pattern whose compile grows with their nesting (or, for
// the flat ones, with their length), each built at any depth.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvex::tool {

struct Shape {
  std::string name;
  std::string (*make)(std::size_t depth);
  // Flat shapes repeat a piece side by side instead of nesting it: their
  // "depth" is the number of pieces, and they are searched only up to a cap.
  bool flat = false;
};

const std::vector<Shape>& pattern_shapes();

}  // namespace tolvex::tool
