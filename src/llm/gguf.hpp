// GGUF (versions 2 and 3) reader over a read-only memory map, and a writer.
//
// GgufFile::open maps the file and checks everything it will later hand out:
// every string, array and tensor record lies inside the file, every tensor's
// data lies inside the data section at an aligned offset, dimensions do not
// overflow, names are unique. Tensor data pointers stay valid as long as any
// copy of the GgufFile lives (copies share the map). A GgufFile is immutable
// and safe to read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/ggml_types.hpp"
#include "llm/llm_error.hpp"

namespace tolvex::llm {

enum class GgufValueType : std::uint32_t {
  UINT8 = 0,
  INT8 = 1,
  UINT16 = 2,
  INT16 = 3,
  UINT32 = 4,
  INT32 = 5,
  FLOAT32 = 6,
  BOOL = 7,
  STRING = 8,
  ARRAY = 9,
  UINT64 = 10,
  INT64 = 11,
  FLOAT64 = 12,
};

std::string_view value_type_name(GgufValueType t);

// One metadata value. Integers are kept in `uint` (unsigned types) or `sint`
// (signed types), floats in `real`; an ARRAY holds elements of `array_type`.
struct GgufValue {
  GgufValueType type = GgufValueType::UINT8;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  bool boolean = false;
  std::string text;
  GgufValueType array_type = GgufValueType::UINT8;
  std::vector<GgufValue> array;

  static GgufValue u32(std::uint32_t v);
  static GgufValue i32(std::int32_t v);
  static GgufValue u64(std::uint64_t v);
  static GgufValue f32(float v);
  static GgufValue str(std::string v);
  static GgufValue boolean_value(bool v);
  static GgufValue arr(GgufValueType elem, std::vector<GgufValue> items);

  // Any integer type whose value fits an int64; nothing otherwise.
  std::optional<std::int64_t> as_int() const;
  // Any integer or float type.
  std::optional<double> as_number() const;
  // Short human-readable form (arrays abbreviated).
  std::string display(std::size_t max_items = 8) const;
};

struct GgufTensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;  // dims[0] is the row length (innermost)
  GgmlType type = GgmlType::F32;
  std::uint64_t offset = 0;  // within the data section
  std::uint64_t n_elements = 0;
  std::uint64_t n_bytes = 0;
  const std::uint8_t* data = nullptr;
};

class GgufFile {
 public:
  // Maps and parses a file. Kind::Io: the file could not be opened or mapped
  // (the detail is the system's text); Kind::Format: not a valid GGUF file.
  static std::expected<GgufFile, LlmError> open(const std::filesystem::path& path);
  // Parses bytes that the caller keeps alive for the life of the result (Kind::Format errors).
  static std::expected<GgufFile, LlmError> parse(std::span<const std::uint8_t> bytes);

  std::uint32_t version() const { return version_; }
  std::uint64_t alignment() const { return alignment_; }
  std::uint64_t data_offset() const { return data_offset_; }
  std::uint64_t file_size() const { return bytes_.size(); }

  const std::vector<std::pair<std::string, GgufValue>>& metadata() const { return metadata_; }
  const GgufValue* find(std::string_view key) const;
  const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }
  const GgufTensorInfo* find_tensor(std::string_view name) const;
  // For a mapped file: lets go of this process's resident pages of the map
  // (they are read back from the page cache if touched again). No effect on
  // a parse() of caller memory.
  void drop_resident_data() const;
  // The same for the whole pages of the map inside [p, p + n).
  void drop_resident_range(const std::uint8_t* p, std::size_t n) const;

 private:
  std::shared_ptr<void> mapping_;
  std::span<const std::uint8_t> bytes_;
  std::uint32_t version_ = 0;
  std::uint64_t alignment_ = 32;
  std::uint64_t data_offset_ = 0;
  std::vector<std::pair<std::string, GgufValue>> metadata_;
  std::vector<GgufTensorInfo> tensors_;
};

// Writes GGUF version 3. Tensor data is produced by each tensor's fill
// function when written, so large files stream without holding their weights.
class GgufWriter {
 public:
  using Fill = std::function<void(std::span<std::uint8_t> out)>;

  void set(std::string key, GgufValue value);
  // type must be a known type; dims[0] a multiple of its block size.
  void add_tensor(std::string name, std::vector<std::uint64_t> dims, GgmlType type, Fill fill);

  // Kind::Io when the file cannot be created or written.
  std::expected<void, LlmError> write(const std::filesystem::path& path) const;
  std::vector<std::uint8_t> to_bytes() const;

 private:
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    GgmlType type;
    std::uint64_t n_bytes;
    Fill fill;
  };
  template <class Sink>
  void emit(Sink& sink) const;

  std::vector<std::pair<std::string, GgufValue>> metadata_;
  std::vector<Tensor> tensors_;
  std::uint64_t alignment_ = 32;
};

}  // namespace tolvex::llm
