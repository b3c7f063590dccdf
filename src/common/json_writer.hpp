// Streaming JSON text writer for records whose keys keep their declaration
// order. Pretty output uses a two-space indent, "key": value, empty containers
// as {} and [], and no line feed at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::json {

class Value;

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}
  // Writes into `buffer` (cleared, its capacity kept), so a caller that writes
  // large documents again and again can hand back the same memory each time.
  Writer(bool pretty, std::string buffer) : pretty_(pretty), out_(std::move(buffer)) { out_.clear(); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void number(std::uint64_t u);
  void number(std::int64_t i);
  void number(double d);  // NaN and infinities as null
  void number_f32(float f);  // shortest 32-bit form
  void string(std::string_view s);
  void value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();

  bool pretty_;
  std::string out_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace tolvex::json
