/*
 * Reads and writes GGUF model files. GgufFile::open maps a regular file read-only and passes the
 * bytes to parse. parse walks the header, the metadata entries and the tensor descriptions with a
 * bounds-checked Cursor, rejecting counts, types, dimensions and offsets the bytes cannot hold,
 * then points each tensor's data into those bytes. A shared Mapping kept in mapping_ keeps those
 * pointers valid while any GgufFile holding it lives; parse alone keeps only a span, so its caller
 * must keep the bytes alive. GgufWriter collects metadata and tensors, and emit streams the whole
 * file to a sink, which write points at a stdio file and to_bytes at a vector.
 */
#include "llm/gguf.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace tolvex::llm {
namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
// Bounds the recursion of read_value through nested arrays.
constexpr int kMaxArrayDepth = 4;
// Tensors may have one to four dimensions; parse rejects zero dimensions as well.
constexpr std::uint32_t kMaxDims = 4;

std::unexpected<LlmError> format_error(std::string msg) { return llm_error(LlmError::Kind::Format, std::move(msg)); }

// Bounds-checked little-endian cursor.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return b_.size() - pos_; }

  // memcpy lets a value sit at any byte offset. A read that would pass the end returns false and
  // leaves the position unchanged.
  template <class T>
  bool read(T& out) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool read_string(std::string& out) {
    std::uint64_t n;
    // The length is checked against the bytes left before anything is allocated, so a huge stated
    // length fails instead of reserving memory.
    if (!read(n) || n > remaining()) return false;
    out.assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Gives the smallest encoding of one element of each type, used to bound an array's count before
// allocating it. Strings fall under the default 8 for their length prefix, and an array element
// needs at least its 4-byte type and 8-byte count.
std::size_t min_encoded_size(GgufValueType t) {
  switch (t) {
    case GgufValueType::UINT8:
    case GgufValueType::INT8:
    case GgufValueType::BOOL:
      return 1;
    case GgufValueType::UINT16:
    case GgufValueType::INT16:
      return 2;
    case GgufValueType::UINT32:
    case GgufValueType::INT32:
    case GgufValueType::FLOAT32:
      return 4;
    case GgufValueType::ARRAY:
      return 12;
    default:
      return 8;
  }
}

// Ids 0 to 12 are the thirteen value types, matching the name table in value_type_name.
bool valid_value_type(std::uint32_t t) { return t <= 12; }

// Returns an error message, or nullopt once v is filled; either way the cursor has advanced past
// whatever was read.
std::optional<std::string> read_value(Cursor& c, GgufValueType type, GgufValue& v, int depth) {
  v.type = type;
  auto trunc = [] { return std::optional<std::string>("truncated metadata value"); };
  switch (type) {
    case GgufValueType::UINT8: {
      std::uint8_t x;
      if (!c.read(x)) return trunc();
      v.uint = x;
      break;
    }
    case GgufValueType::INT8: {
      std::int8_t x;
      if (!c.read(x)) return trunc();
      v.sint = x;
      break;
    }
    case GgufValueType::UINT16: {
      std::uint16_t x;
      if (!c.read(x)) return trunc();
      v.uint = x;
      break;
    }
    case GgufValueType::INT16: {
      std::int16_t x;
      if (!c.read(x)) return trunc();
      v.sint = x;
      break;
    }
    case GgufValueType::UINT32: {
      std::uint32_t x;
      if (!c.read(x)) return trunc();
      v.uint = x;
      break;
    }
    case GgufValueType::INT32: {
      std::int32_t x;
      if (!c.read(x)) return trunc();
      v.sint = x;
      break;
    }
    case GgufValueType::UINT64:
      if (!c.read(v.uint)) return trunc();
      break;
    case GgufValueType::INT64:
      if (!c.read(v.sint)) return trunc();
      break;
    case GgufValueType::FLOAT32: {
      float x;
      if (!c.read(x)) return trunc();
      v.real = x;
      break;
    }
    case GgufValueType::FLOAT64:
      if (!c.read(v.real)) return trunc();
      break;
    case GgufValueType::BOOL: {
      std::uint8_t x;
      if (!c.read(x)) return trunc();
      if (x > 1) return fmt::format("invalid boolean value {}", x);
      v.boolean = x != 0;
      break;
    }
    case GgufValueType::STRING:
      if (!c.read_string(v.text)) return trunc();
      break;
    case GgufValueType::ARRAY: {
      // Depth starts at 0 for a top-level value, so arrays at depths 0 to 3 are read and a fifth
      // level is refused.
      if (depth >= kMaxArrayDepth) return "metadata arrays nested too deeply";
      std::uint32_t et;
      std::uint64_t n;
      if (!c.read(et) || !c.read(n)) return trunc();
      if (!valid_value_type(et)) return fmt::format("unknown metadata value type {}", et);
      v.array_type = static_cast<GgufValueType>(et);
      // With 100 bytes left and u32 elements, at most 25 can fit, so a larger stated count is
      // refused before resize allocates it.
      if (n > c.remaining() / min_encoded_size(v.array_type)) return trunc();
      v.array.resize(n);
      for (auto& item : v.array)
        if (auto e = read_value(c, v.array_type, item, depth + 1)) return e;
      break;
    }
  }
  return std::nullopt;
}

// Owns the mmap region and unmaps it on destruction; a size of 0 means nothing was mapped.
struct Mapping {
  void* addr = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (addr && size) munmap(addr, size);
  }
};

}  // namespace

std::string_view value_type_name(GgufValueType t) {
  static constexpr std::string_view names[] = {"u8",   "i8",  "u16", "i16", "u32", "i32", "f32",
                                               "bool", "str", "arr", "u64", "i64", "f64"};
  auto i = static_cast<std::uint32_t>(t);
  // Ids outside the table print as ?.
  return i < 13 ? names[i] : "?";
}

GgufValue GgufValue::u32(std::uint32_t v) {
  GgufValue r;
  r.type = GgufValueType::UINT32;
  r.uint = v;
  return r;
}
GgufValue GgufValue::i32(std::int32_t v) {
  GgufValue r;
  r.type = GgufValueType::INT32;
  r.sint = v;
  return r;
}
GgufValue GgufValue::u64(std::uint64_t v) {
  GgufValue r;
  r.type = GgufValueType::UINT64;
  r.uint = v;
  return r;
}
GgufValue GgufValue::f32(float v) {
  GgufValue r;
  r.type = GgufValueType::FLOAT32;
  r.real = v;
  return r;
}
GgufValue GgufValue::str(std::string v) {
  GgufValue r;
  r.type = GgufValueType::STRING;
  r.text = std::move(v);
  return r;
}
GgufValue GgufValue::boolean_value(bool v) {
  GgufValue r;
  r.type = GgufValueType::BOOL;
  r.boolean = v;
  return r;
}
GgufValue GgufValue::arr(GgufValueType elem, std::vector<GgufValue> items) {
  GgufValue r;
  r.type = GgufValueType::ARRAY;
  r.array_type = elem;
  r.array = std::move(items);
  return r;
}

// An unsigned value above INT64_MAX has no int64 form and gives nothing, as do floats, bools,
// strings and arrays.
std::optional<std::int64_t> GgufValue::as_int() const {
  switch (type) {
    case GgufValueType::UINT8:
    case GgufValueType::UINT16:
    case GgufValueType::UINT32:
    case GgufValueType::UINT64:
      if (uint > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(uint);
    case GgufValueType::INT8:
    case GgufValueType::INT16:
    case GgufValueType::INT32:
    case GgufValueType::INT64:
      return sint;
    default:
      return std::nullopt;
  }
}

std::optional<double> GgufValue::as_number() const {
  if (type == GgufValueType::FLOAT32 || type == GgufValueType::FLOAT64) return real;
  if (auto i = as_int()) return static_cast<double>(*i);
  // Reached only for a UINT64 too large for as_int; it still converts to a double, with rounding.
  if (type == GgufValueType::UINT64) return static_cast<double>(uint);
  return std::nullopt;
}

std::string GgufValue::display(std::size_t max_items) const {
  switch (type) {
    case GgufValueType::UINT8:
    case GgufValueType::UINT16:
    case GgufValueType::UINT32:
    case GgufValueType::UINT64:
      return fmt::format("{}", uint);
    case GgufValueType::INT8:
    case GgufValueType::INT16:
    case GgufValueType::INT32:
    case GgufValueType::INT64:
      return fmt::format("{}", sint);
    case GgufValueType::FLOAT32:
      return fmt::format("{}", static_cast<float>(real));
    case GgufValueType::FLOAT64:
      return fmt::format("{}", real);
    case GgufValueType::BOOL:
      return boolean ? "true" : "false";
    case GgufValueType::STRING: {
      // Long strings are cut to 80 bytes before the escape loop. Control bytes below 0x20 print as
      // \xNN, so a newline in the text does not break the output line.
      std::string s = text.size() > 80 ? text.substr(0, 80) + "..." : text;
      std::string out = "\"";
      for (unsigned char ch : s) out += ch < 0x20 ? fmt::format("\\x{:02x}", ch) : std::string(1, char(ch));
      return out + "\"";
    }
    case GgufValueType::ARRAY: {
      std::string out = fmt::format("[{}; {}]", value_type_name(array_type), array.size());
      out += " [";
      // At most max_items elements are shown, with the same limit inside nested arrays, and ",
      // ..." marks any rest.
      for (std::size_t i = 0; i < array.size() && i < max_items; ++i) {
        if (i) out += ", ";
        out += array[i].display(max_items);
      }
      if (array.size() > max_items) out += ", ...";
      return out + "]";
    }
  }
  return "?";
}

std::expected<GgufFile, LlmError> GgufFile::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes started while it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return llm_error(LlmError::Kind::Io, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return llm_error(LlmError::Kind::Io, std::strerror(e));
  }
  // Directories, devices and pipes are refused here, since the mapping needs the file size.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return llm_error(LlmError::Kind::Io, "not a regular file");
  }
  auto map = std::make_shared<Mapping>();
  map->size = static_cast<std::size_t>(st.st_size);
  // An empty file is not mapped; parse then sees an empty span and reports a file too short for a
  // header.
  if (map->size > 0) {
    void* p = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      // Cleared so the Mapping destructor does not munmap a failed address.
      map->size = 0;
      return llm_error(LlmError::Kind::Io, std::strerror(e));
    }
    map->addr = p;
  }
  ::close(fd);
  auto bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map->addr), map->size);
  auto parsed = parse(bytes);
  // On failure, map goes out of scope here and the file is unmapped.
  if (!parsed) return parsed;
  parsed->mapping_ = std::move(map);
  return parsed;
}

std::expected<GgufFile, LlmError> GgufFile::parse(std::span<const std::uint8_t> bytes) {
  GgufFile f;
  f.bytes_ = bytes;
  Cursor c(bytes);
  std::uint32_t magic;
  if (!c.read(magic)) return format_error("file too short for a GGUF header");
  if (magic != kMagic) return format_error("bad magic (not a GGUF file)");
  if (!c.read(f.version_)) return format_error("truncated header");
  if (f.version_ != 2 && f.version_ != 3) return format_error(fmt::format("unsupported GGUF version {}", f.version_));
  std::uint64_t n_tensors, n_kv;
  if (!c.read(n_tensors) || !c.read(n_kv)) return format_error("truncated header");
  // Each entry needs at least a key length, a type and one byte of value.
  if (n_kv > c.remaining() / 13) return format_error(fmt::format("metadata count {} exceeds the file", n_kv));
  std::unordered_set<std::string> keys;
  f.metadata_.reserve(n_kv);
  for (std::uint64_t i = 0; i < n_kv; ++i) {
    std::string key;
    std::uint32_t type;
    if (!c.read_string(key)) return format_error(fmt::format("truncated metadata key #{}", i));
    if (!c.read(type)) return format_error(fmt::format("truncated metadata entry '{}'", key));
    if (!valid_value_type(type)) return format_error(fmt::format("metadata '{}' has unknown value type {}", key, type));
    GgufValue v;
    if (auto e = read_value(c, static_cast<GgufValueType>(type), v, 0))
      return format_error(fmt::format("metadata '{}': {}", key, *e));
    // A repeated key fails the whole parse, so find never has to choose between two entries.
    if (!keys.insert(key).second) return format_error(fmt::format("duplicate metadata key '{}'", key));
    f.metadata_.emplace_back(std::move(key), std::move(v));
  }
  if (const GgufValue* a = f.find("general.alignment")) {
    auto n = a->as_int();
    // The power-of-two test clears the lowest set bit: 32 & 31 is 0 and passes, while 48 & 47 is
    // 32 and fails. Without the key, alignment_ keeps its initial value.
    if (a->type != GgufValueType::UINT32 || !n || *n == 0 || (*n & (*n - 1)) != 0)
      return format_error("general.alignment must be a power of two (u32)");
    f.alignment_ = static_cast<std::uint64_t>(*n);
  }
  // name length + n_dims + one dim + type + offset
  if (n_tensors > c.remaining() / 32) return format_error(fmt::format("tensor count {} exceeds the file", n_tensors));
  std::unordered_set<std::string> names;
  f.tensors_.reserve(n_tensors);
  for (std::uint64_t i = 0; i < n_tensors; ++i) {
    GgufTensorInfo t;
    std::uint32_t n_dims, type;
    if (!c.read_string(t.name)) return format_error(fmt::format("truncated tensor info #{}", i));
    if (!c.read(n_dims)) return format_error(fmt::format("truncated tensor info '{}'", t.name));
    if (n_dims == 0 || n_dims > kMaxDims)
      return format_error(fmt::format("tensor '{}' has {} dimensions", t.name, n_dims));
    t.dims.resize(n_dims);
    for (auto& d : t.dims)
      if (!c.read(d)) return format_error(fmt::format("truncated tensor info '{}'", t.name));
    if (!c.read(type) || !c.read(t.offset)) return format_error(fmt::format("truncated tensor info '{}'", t.name));
    auto ti = type_info(type);
    if (!ti) return format_error(fmt::format("tensor '{}' has unknown type {}", t.name, type));
    t.type = static_cast<GgmlType>(type);
    std::uint64_t n = 1;
    for (auto d : t.dims) {
      // Each dimension is at most 2^40 and the running product at most 2^50. The division test
      // comes before the multiply, so n cannot overflow.
      if (d == 0 || d > (std::uint64_t{1} << 40) || n > (std::uint64_t{1} << 50) / d)
        return format_error(fmt::format("tensor '{}' has invalid dimensions", t.name));
      n *= d;
    }
    // Rows must be whole blocks so row_bytes is exact. For a type with 32-element, 36-byte blocks,
    // a 64-element row is 72 bytes, while a 48-element row is refused.
    if (t.dims[0] % ti->block_size != 0)
      return format_error(fmt::format("tensor '{}': row length {} is not a multiple of the {} block size {}", t.name,
                                      t.dims[0], ti->name, ti->block_size));
    t.n_elements = n;
    t.n_bytes = ti->row_bytes(n);
    // Offsets are relative to the start of the data section, so alignment is checked within it.
    if (t.offset % f.alignment_ != 0)
      return format_error(fmt::format("tensor '{}' data offset {} is not aligned", t.name, t.offset));
    if (!names.insert(t.name).second) return format_error(fmt::format("duplicate tensor name '{}'", t.name));
    f.tensors_.push_back(std::move(t));
  }
  // The data section starts at the end of the header rounded up to the alignment: position 1000
  // with alignment 32 gives 1024.
  std::uint64_t data = (c.pos() + f.alignment_ - 1) / f.alignment_ * f.alignment_;
  if (n_tensors > 0 && data > bytes.size()) return format_error("truncated before the tensor data");
  // A file without tensors may end before the rounded position, so the start is clamped to the
  // file size and data_size can be 0.
  f.data_offset_ = std::min<std::uint64_t>(data, bytes.size());
  const std::uint64_t data_size = bytes.size() - f.data_offset_;
  for (auto& t : f.tensors_) {
    // Both comparisons are made against data_size, so offset + n_bytes is never formed and cannot
    // wrap.
    if (t.offset > data_size || t.n_bytes > data_size - t.offset)
      return format_error(fmt::format("tensor '{}' data lies beyond the end of the file (truncated?)", t.name));
    t.data = bytes.data() + f.data_offset_ + t.offset;
  }
  return f;
}

// Linear search, returning the only match because parse refuses duplicate keys.
const GgufValue* GgufFile::find(std::string_view key) const {
  for (const auto& [k, v] : metadata_)
    if (k == key) return &v;
  return nullptr;
}

// On this private read-only file mapping, MADV_DONTNEED releases the resident pages, and later
// reads fault them back in from the file. A GgufFile built by parse alone has no mapping, so the
// call does nothing.
void GgufFile::drop_resident_data() const {
  if (!mapping_) return;
  auto* m = static_cast<Mapping*>(mapping_.get());
  if (m->addr && m->size) madvise(m->addr, m->size, MADV_DONTNEED);
}

// Rounds the start up and the end down to page boundaries, so only pages lying wholly inside both
// the range and the mapping are dropped. With 4096-byte pages, p at offset 5000 and n of 10000,
// only the page from 8192 to 12288 is dropped.
void GgufFile::drop_resident_range(const std::uint8_t* p, std::size_t n) const {
  if (!mapping_) return;
  auto* m = static_cast<Mapping*>(mapping_.get());
  const auto map_begin = reinterpret_cast<std::uintptr_t>(m->addr), map_end = map_begin + m->size;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = std::max(reinterpret_cast<std::uintptr_t>(p), map_begin);
  const auto end = std::min(reinterpret_cast<std::uintptr_t>(p) + n, map_end);
  const std::uintptr_t b = (begin + page - 1) / page * page, e = end / page * page;
  if (b < e) madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

const GgufTensorInfo* GgufFile::find_tensor(std::string_view name) const {
  for (const auto& t : tensors_)
    if (t.name == name) return &t;
  return nullptr;
}

// ---- writer ----

void GgufWriter::set(std::string key, GgufValue value) {
  // Setting an existing key replaces its value in place and keeps its position in the written
  // order.
  for (auto& [k, v] : metadata_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  metadata_.emplace_back(std::move(key), std::move(value));
}

// The byte size is row_bytes over the product of all dimensions, the same formula parse applies to
// the same dims and type.
void GgufWriter::add_tensor(std::string name, std::vector<std::uint64_t> dims, GgmlType type, Fill fill) {
  const auto ti = type_info(type);
  assert(ti);  // a GgmlType the code names is always a known one
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  tensors_.push_back(Tensor{std::move(name), std::move(dims), type, ti->row_bytes(n), std::move(fill)});
}

namespace {

// A Sink is any callable taking a byte pointer and a count; these helpers emit values in host byte
// order.
template <class Sink>
void put(Sink& s, const void* p, std::size_t n) {
  s(static_cast<const std::uint8_t*>(p), n);
}
template <class Sink, class T>
void put_pod(Sink& s, T v) {
  put(s, &v, sizeof v);
}
template <class Sink>
void put_string(Sink& s, const std::string& v) {
  put_pod<Sink, std::uint64_t>(s, v.size());
  put(s, v.data(), v.size());
}
template <class Sink>
void put_value(Sink& s, const GgufValue& v) {
  // Each value is narrowed from its 64-bit storage to the width its type declares, mirroring
  // read_value.
  switch (v.type) {
    case GgufValueType::UINT8:
      return put_pod(s, static_cast<std::uint8_t>(v.uint));
    case GgufValueType::INT8:
      return put_pod(s, static_cast<std::int8_t>(v.sint));
    case GgufValueType::UINT16:
      return put_pod(s, static_cast<std::uint16_t>(v.uint));
    case GgufValueType::INT16:
      return put_pod(s, static_cast<std::int16_t>(v.sint));
    case GgufValueType::UINT32:
      return put_pod(s, static_cast<std::uint32_t>(v.uint));
    case GgufValueType::INT32:
      return put_pod(s, static_cast<std::int32_t>(v.sint));
    case GgufValueType::UINT64:
      return put_pod(s, v.uint);
    case GgufValueType::INT64:
      return put_pod(s, v.sint);
    case GgufValueType::FLOAT32:
      return put_pod(s, static_cast<float>(v.real));
    case GgufValueType::FLOAT64:
      return put_pod(s, v.real);
    case GgufValueType::BOOL:
      return put_pod<Sink, std::uint8_t>(s, v.boolean ? 1 : 0);
    case GgufValueType::STRING:
      return put_string(s, v.text);
    case GgufValueType::ARRAY:
      put_pod(s, static_cast<std::uint32_t>(v.array_type));
      put_pod<Sink, std::uint64_t>(s, v.array.size());
      for (const auto& item : v.array) put_value(s, item);
      return;
  }
}

}  // namespace

template <class Sink>
void GgufWriter::emit(Sink& sink) const {
  // written counts every byte passed through counting, measured from the start of the file.
  std::uint64_t written = 0;
  auto counting = [&](const std::uint8_t* p, std::size_t n) {
    sink(p, n);
    written += n;
  };
  // Writes zeros in chunks of at most 64 bytes until written is a multiple of alignment_, and
  // writes nothing when it already is.
  auto pad = [&] {
    static const std::uint8_t zeros[64] = {};
    while (written % alignment_) counting(zeros, std::min<std::uint64_t>(64, alignment_ - written % alignment_));
  };
  put_pod(counting, kMagic);
  // Files are always written as version 3.
  put_pod<decltype(counting), std::uint32_t>(counting, 3);
  put_pod<decltype(counting), std::uint64_t>(counting, tensors_.size());
  put_pod<decltype(counting), std::uint64_t>(counting, metadata_.size());
  for (const auto& [k, v] : metadata_) {
    put_string(counting, k);
    put_pod(counting, static_cast<std::uint32_t>(v.type));
    put_value(counting, v);
  }
  std::uint64_t offset = 0;
  for (const auto& t : tensors_) {
    put_string(counting, t.name);
    put_pod(counting, static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) put_pod(counting, d);
    put_pod(counting, static_cast<std::uint32_t>(t.type));
    put_pod(counting, offset);
    // Each tensor's offset is the previous one plus its size rounded up to the alignment, matching
    // the pad after each tensor below. With alignment 32, tensors of 40 and 10 bytes get offsets 0
    // and 64.
    offset += (t.n_bytes + alignment_ - 1) / alignment_ * alignment_;
  }
  // Padding after the tensor table puts the data section where parse computes it.
  pad();
  std::vector<std::uint8_t> buf;
  for (const auto& t : tensors_) {
    // The buffer is reset to zeros for each tensor, so a tensor without fill is written as zeros
    // and a fill never sees bytes of the previous tensor.
    buf.assign(t.n_bytes, 0);
    if (t.fill) t.fill(buf);
    counting(buf.data(), buf.size());
    pad();
  }
}

std::expected<void, LlmError> GgufWriter::write(const std::filesystem::path& path) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return llm_error(LlmError::Kind::Io, fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  bool ok = true;
  auto sink = [&](const std::uint8_t* p, std::size_t n) {
    // After the first failed fwrite the sink stops writing, and the failure is reported once at
    // the end.
    if (ok && n && std::fwrite(p, 1, n, f) != n) ok = false;
  };
  emit(sink);
  // fclose can fail while flushing buffered bytes, so its result counts too.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) return llm_error(LlmError::Kind::Io, fmt::format("cannot write {}", path.string()));
  return {};
}

// Collects in memory the same byte sequence that write sends to a file.
std::vector<std::uint8_t> GgufWriter::to_bytes() const {
  std::vector<std::uint8_t> out;
  auto sink = [&](const std::uint8_t* p, std::size_t n) {
    const std::size_t old = out.size();
    out.resize(old + n);
    if (n) std::memcpy(out.data() + old, p, n);
  };
  emit(sink);
  return out;
}

}  // namespace tolvex::llm
