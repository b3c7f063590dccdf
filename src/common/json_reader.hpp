// A pull reader over JSON text that reports errors the way the node's stored
// files and peers expect: the first error ends the read, its message names what
// was found and what was expected ("invalid type: string \"x\", expected u32"),
// and, when reading text, the line and column at which reading stopped.
//
// The same reader also reads a dynamic Value (Mode::Value: its text is read
// back without positions, and an over-long record array is reported by length
// instead of as trailing characters).
//
// Typed reading of records and containers lives in json_codec.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolvex::json {

class Reader {
 public:
  enum class Mode { Text, Value };
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text, Mode mode = Mode::Text) : s_(text), mode_(mode) {}

  bool value_mode() const { return mode_ == Mode::Value; }

  // Skips white space and returns the next byte without consuming it; 0 at the end.
  char peek();

  Status read_string(std::string& out, std::string_view expected = "a string");
  Status read_bool(bool& out);
  // Integers up to `max`; a float or a negative number fails with the reader's messages.
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::string_view expected);
  Status read_f64(double& out, std::string_view expected = "f64");
  // Consumes a null and returns true; otherwise consumes nothing and returns false.
  std::expected<bool, Error> read_null();
  Status read_value(Value& out);
  Status skip_value();
  // Counts, in one pass over the rest of the text, the elements of every array
  // ahead, so that read_value gives each its exact size (no growth slack, no
  // copies while growing). The counts are hints: a text that turns out invalid
  // fails as it would without them.
  void size_arrays_ahead();

  // Object members: begin_object consumes '{' (or fails with an invalid-type error
  // naming `expected`); next_key reads the next key and returns false at the closing
  // brace; colon() then consumes the ':' before the member's value; end_object
  // consumes the closing brace.
  Status begin_object(std::string_view expected);
  std::expected<bool, Error> next_key(std::string& key);
  Status colon();
  Status end_object();

  // Array elements: next_element returns true when an element follows (not yet read).
  Status begin_array(std::string_view expected);
  std::expected<bool, Error> next_element();
  // After the last wanted element: requires the closing bracket. With `record_name`
  // set (a record read in array form) extra elements are reported as the reader of
  // that mode does.
  Status end_array(std::string_view record_name = {}, std::size_t wanted = 0);

  // Only white space may follow the document.
  Status finish();

  // Errors positioned at the last consumed byte, or at the byte after it.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Reads the next value and reports it as not what `expected` names.
  Error invalid_type(std::string_view expected);
  // Attaches the current position to a message produced after reading a value.
  Error custom(std::string message) const { return error(std::move(message)); }

 private:
  struct Number {
    enum Kind { U, I, F } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Error at(std::size_t index, std::string message) const;
  std::expected<Number, Error> parse_number();
  Status parse_string_body(std::string& out);  // after the opening quote
  Status parse_ident(std::string_view rest);   // after its first letter
  Status enter();
  void leave() { --depth_; }
  std::string describe(const Number& n) const;

  std::string_view s_;
  std::size_t i_ = 0;
  Mode mode_;
  int depth_ = 0;
  std::vector<bool> first_;  // one flag per open container: no element read yet
  // From size_arrays_ahead: the arrays of two or more elements, by their
  // ordinal among all arrays in the text (in order of their opening brackets).
  struct ArraySize {
    std::uint32_t ordinal;
    std::uint32_t elements;
  };
  std::vector<ArraySize> array_sizes_;
  std::size_t next_array_ = 0;
  std::uint32_t arrays_opened_ = 0;
};

// "string \"x\"" and friends: how an unexpected value is named in messages.
std::string unexpected_text(const Value& v);
std::string quote_debug(std::string_view s);

}  // namespace tolvex::json
