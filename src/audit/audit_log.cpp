#include "audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"

namespace tolvex::audit {

TOLVEX_JSON_RECORD_IMPL(AuditRecord, "AuditRecord", json::field("index", &AuditRecord::index),
                        json::field("event_type", &AuditRecord::event_type),
                        json::field("actor", &AuditRecord::actor), json::field("details", &AuditRecord::details),
                        json::field("timestamp", &AuditRecord::timestamp),
                        json::field("prev_hash", &AuditRecord::prev_hash),
                        json::field("record_hash", &AuditRecord::record_hash))

namespace {

AuditError io_error(int err) { return {AuditError::Kind::IoError, std::strerror(err)}; }

struct FileText {
  bool readable = false;
  std::string bytes;
};

// The whole file, or readable=false when it is missing or cannot be read.
FileText read_whole_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) || ec) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return {true, std::move(ss).str()};
}

// Calls fn(line_number, trimmed_line) for every line that is not blank.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    // A torn multi-byte character spoils its own line only, not the chain.
    if (!common::is_valid_utf8(raw)) {
      fn(number, raw, false);
      continue;
    }
    std::string_view line = common::trim(raw);
    if (!line.empty()) fn(number, line, true);
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool key_bears_secret(std::string_view key) {
  std::string lower = common::to_lower(key);
  for (std::string_view word : {"password", "secret", "private_key", "token"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

const std::string& genesis_hash() {
  static const std::string hash = common::sha256_hex(kGenesisText);
  return hash;
}

std::string AuditError::to_string() const {
  switch (kind) {
    case Kind::IoError:
      return fmt::format("File I/O error: {}", detail);
    case Kind::SerializationError:
      return fmt::format("Serialization error: {}", detail);
  }
  return detail;
}

std::string compute_record_hash(std::uint64_t index, std::string_view event_type, std::string_view actor,
                                const json::Value& details, std::string_view prev_hash) {
  std::string chained = fmt::format("{}:{}:{}:{}:{}", index, event_type, actor, details.dump(), prev_hash);
  return common::sha256_hex(chained);
}

void redact_details(json::Value& details) {
  if (details.is_object()) {
    for (auto& [key, value] : details.as_object()) {
      if (key_bears_secret(key))
        value = json::Value("[REDACTED]");
      else
        redact_details(value);
    }
  } else if (details.is_array()) {
    for (auto& element : details.as_array()) redact_details(element);
  }
}

AuditLog::AuditLog(std::filesystem::path path, std::string last_hash, std::uint64_t count)
    : path_(std::move(path)), last_hash_(std::move(last_hash)), count_(count), mutex_(std::make_unique<std::mutex>()) {}

std::expected<AuditRecord, AuditError> AuditLog::append(std::string_view event_type, std::string_view actor,
                                                        json::Value details) {
  std::lock_guard guard(*mutex_);
  redact_details(details);
  ++count_;

  AuditRecord record;
  record.index = count_;
  record.event_type = std::string(event_type);
  record.actor = std::string(actor);
  record.details = std::move(details);
  record.timestamp = common::utc_now();
  record.prev_hash = last_hash_;
  record.record_hash =
      compute_record_hash(record.index, record.event_type, record.actor, record.details, record.prev_hash);

  std::string line;
  try {
    line = json::to_text(record, false);
  } catch (const std::exception& e) {
    return std::unexpected(AuditError{AuditError::Kind::SerializationError, e.what()});
  }
  line += '\n';

  // The log is redacted but still names accounts and addresses: owner only.
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  // A line torn by a crash or a failed write must not swallow this record:
  // start on a fresh line when the file does not end with one.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  if (last != '\n') line.insert(line.begin(), '\n');
  bool written = write_all(fd, line);
  int write_errno = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) return std::unexpected(io_error(write_errno));

  last_hash_ = record.record_hash;
  return record;
}

std::expected<AuditLog, AuditError> open_audit_log(const std::filesystem::path& file) {
  std::uint64_t best_index = 0;
  std::string best_hash = genesis_hash();
  FileText text = read_whole_file(file);
  if (text.readable) {
    for_each_line(text.bytes, [&](std::uint64_t, std::string_view line, bool utf8) {
      if (!utf8) return;
      auto record = json::from_text<AuditRecord>(line);
      if (!record || record->index < best_index) return;
      best_index = record->index;
      best_hash = std::move(record->record_hash);
    });
  }
  return AuditLog(file, std::move(best_hash), best_index);
}

std::expected<AuditVerification, AuditError> verify_audit_log(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(io_error(ec.value()));
    return AuditVerification{};
  }
  FileText text = read_whole_file(file);
  if (!text.readable) return std::unexpected(io_error(errno ? errno : EIO));

  AuditVerification result;
  std::string prev_hash = genesis_hash();
  std::optional<std::uint64_t> prev_index;
  for_each_line(text.bytes, [&](std::uint64_t number, std::string_view line, bool utf8) {
    if (result.first_break) return;
    auto fail = [&](AuditBreak::Kind kind, std::string message) {
      result.first_break = AuditBreak{kind, number, std::move(message)};
    };
    if (!utf8) return fail(AuditBreak::Kind::UnreadableLine, "line is not valid UTF-8");
    auto record = json::from_text<AuditRecord>(line);
    if (!record) return fail(AuditBreak::Kind::UnreadableLine, record.error().to_string());
    if (prev_index && record->index <= *prev_index)
      return fail(AuditBreak::Kind::IndexNotRising,
                  fmt::format("index {} does not follow index {}", record->index, *prev_index));
    std::string expected =
        compute_record_hash(record->index, record->event_type, record->actor, record->details, record->prev_hash);
    if (!common::constant_time_equals(expected, record->record_hash))
      return fail(AuditBreak::Kind::HashMismatch,
                  fmt::format("record {} carries hash {} but its fields hash to {}", record->index,
                              record->record_hash, expected));
    if (record->prev_hash != prev_hash)
      return fail(AuditBreak::Kind::LinkMismatch,
                  fmt::format("record {} names {} as its predecessor, expected {}", record->index, record->prev_hash,
                              prev_hash));
    prev_hash = record->record_hash;
    prev_index = record->index;
    ++result.records;
  });
  return result;
}

}  // namespace tolvex::audit
