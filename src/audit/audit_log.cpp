#include "audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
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

AuditError io_error(int err) { return {AuditError::Kind::IoError, std::strerror(err), err}; }
AuditError io_error(std::error_code error) { return io_error(error.value()); }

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

AuditLog::AuditLog(std::filesystem::path path, std::string last_hash, std::uint64_t count,
                   std::shared_ptr<common::FileSystem> fs)
    : path_(std::move(path)),
      guard_path_(std::filesystem::path(path_).replace_extension("guard")),
      last_hash_(std::move(last_hash)),
      count_(count),
      mutex_(std::make_unique<std::mutex>()),
      fs_(std::move(fs)) {}

// Runs with the log's mutex held.
AuditRecord AuditLog::next_record(std::string_view event_type, std::string_view actor, json::Value details,
                                  std::string_view prev_hash) {
  redact_details(details);
  ++count_;
  AuditRecord record;
  record.index = count_;
  record.event_type = std::string(event_type);
  record.actor = std::string(actor);
  record.details = std::move(details);
  record.timestamp = common::utc_now();
  record.prev_hash = std::string(prev_hash);
  record.record_hash =
      compute_record_hash(record.index, record.event_type, record.actor, record.details, record.prev_hash);
  return record;
}

namespace {

// The record's line with its "\n".
std::expected<std::string, AuditError> line_of(const AuditRecord& record) {
  try {
    return json::to_text(record, false) + '\n';
  } catch (const std::bad_alloc&) {
    return std::unexpected(io_error(ENOMEM));
  } catch (const std::exception& e) {
    return std::unexpected(AuditError{AuditError::Kind::SerializationError, e.what()});
  }
}

// Where the next line starts: a line torn by a crash or a failed write must
// not swallow it, so it starts on a fresh line when the file does not end
// with one. A missing file is empty.
std::expected<common::FileSystem::Tail, AuditError> file_end(common::FileSystem& fs, const std::filesystem::path& path,
                                                             std::string& text) {
  auto tail = fs.tail(path);
  if (!tail) return std::unexpected(io_error(tail.error()));
  if (tail->size > 0 && tail->last != '\n') text.insert(text.begin(), '\n');
  return *tail;
}

}  // namespace

std::expected<AuditRecord, AuditError> AuditLog::append(std::string_view event_type, std::string_view actor,
                                                        json::Value details) {
  std::lock_guard guard(*mutex_);
  AuditRecord record = next_record(event_type, actor, std::move(details), last_hash_);
  auto line = line_of(record);
  if (!line) return std::unexpected(line.error());
  // The log is redacted but still names accounts and addresses: owner only
  // (the file system seam creates files 0600).
  if (auto end = file_end(*fs_, path_, *line); !end) return std::unexpected(end.error());
  if (auto written = fs_->append(path_, *line); !written) return std::unexpected(io_error(written.error()));
  last_hash_ = record.record_hash;
  return record;
}

// Empties the guard file, so that no later start-up cuts anything off.
void AuditLog::clear_guard() {
  if (fs_->truncate(guard_path_, 0)) (void)fs_->sync_data(guard_path_);
}

std::expected<AuditLog::Group, AuditError> AuditLog::write_ahead(std::span<Entry> entries,
                                                                  std::string_view ledger_on_disk) {
  Group group;
  group.lock_ = std::unique_lock(*mutex_);
  // Everything that takes memory is made before the first write: a failure
  // for memory leaves both files as they were, and nothing from the first
  // write on (nor take_back) can fail for it.
  std::string text;
  std::string guard_line;
  std::string hash;
  try {
    group.hash_before_ = last_hash_;
    auto end = file_end(*fs_, path_, text);
    if (!end) return std::unexpected(end.error());
    group.start_ = end->size;
    json::Value guard = json::Value::object();
    guard["audit_size"] = group.start_;
    guard["ledger_sha256"] = std::string(ledger_on_disk);
    guard_line = guard.dump() + '\n';
    hash = last_hash_;
    group.records_.reserve(entries.size());
    for (auto& entry : entries) {
      AuditRecord record = next_record(entry.event_type, entry.actor, std::move(entry.details), hash);
      auto line = line_of(record);
      if (!line) return std::unexpected(line.error());
      text += *line;
      hash = record.record_hash;
      group.records_.push_back(std::move(record));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(io_error(ENOMEM));
  }

  // The guard goes first: a crash after the lines reach the disk but before
  // the ledger does leaves the guard naming the old ledger.
  if (auto cut = fs_->truncate(guard_path_, 0); !cut && cut.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(io_error(cut.error()));
  if (auto put = fs_->append(guard_path_, guard_line); !put) return std::unexpected(io_error(put.error()));
  if (auto synced = fs_->sync_data(guard_path_); !synced) return std::unexpected(io_error(synced.error()));

  auto written = fs_->append(path_, text);
  if (written) written = fs_->sync_data(path_);
  if (!written) {
    // A part of the lines may be on disk: cut them off again.
    if (fs_->truncate(path_, group.start_)) (void)fs_->sync_data(path_);
    clear_guard();
    return std::unexpected(io_error(written.error()));
  }
  last_hash_ = std::move(hash);
  return group;
}

void AuditLog::take_back(Group group) {
  // Should the cut fail, the guard stays: the next start-up cuts them off.
  if (!fs_->truncate(path_, group.start_) || !fs_->sync_data(path_)) return;
  last_hash_ = std::move(group.hash_before_);
  clear_guard();
}

namespace {

// Where the guard file says the last group written ahead began, when that is
// a sound place to cut `log` back to; otherwise why not. A group begins where
// the file ended before it: at the start, after a line break, or at the end
// of a torn line (the group then opens with the line break that ends it). So
// the size must be a whole number of bytes within the file that falls at a
// line boundary: a cut there never splits a record.
std::expected<std::uint64_t, std::string> guard_cut(const json::Value& size, std::string_view log) {
  if (size.kind() != json::Kind::UInt)
    return std::unexpected(fmt::format("audit_size {} is not a whole number of bytes", size.dump()));
  const std::uint64_t at = size.as_uint();
  if (at > log.size())
    return std::unexpected(fmt::format("audit_size {} is past the end of the log ({} bytes)", at, log.size()));
  if (at == 0 || at == log.size() || log[at - 1] == '\n' || log[at] == '\n') return at;
  return std::unexpected(fmt::format("audit_size {} falls inside a line", at));
}

}  // namespace

std::expected<AuditLog, AuditError> open_audit_log(const std::filesystem::path& file, AuditOpenOptions options) {
  auto fs = options.file_system ? std::move(options.file_system) : common::posix_file_system();
  AuditLog log(file, genesis_hash(), 0, fs);
  auto text = fs->read_file(file);

  // A group written ahead of a ledger save that never happened: the guard
  // names the ledger still on disk. A guard that cannot be trusted to say
  // where that group began cuts nothing (cutting elsewhere would take
  // records of saved changes, or split one).
  auto guard_text = fs->read_file(log.guard_path_);
  if (options.ledger_on_disk && guard_text && *guard_text) {
    auto ignored = [&](std::string_view why) {
      fmt::print(stderr, "[!] Audit: ignoring {}: {}\n", log.guard_path_.filename().string(), why);
    };
    auto guard = json::parse(**guard_text);
    const json::Value* size = guard && guard->is_object() ? guard->find("audit_size") : nullptr;
    const std::string* ledger = guard && guard->is_object() ? guard->get_string("ledger_sha256") : nullptr;
    if (!size || !ledger) {
      if (!common::trim(**guard_text).empty()) ignored("it does not read as a guard");
    } else if (*ledger == *options.ledger_on_disk) {
      if (!text) {
        ignored(fmt::format("the log does not read: {}", text.error().message()));
      } else if (auto cut = guard_cut(*size, text->value_or(std::string())); !cut) {
        ignored(cut.error());
      } else if (*text && *cut < (*text)->size() && fs->truncate(file, *cut)) {
        (void)fs->sync_data(file);
        (*text)->resize(*cut);
      }
    }
    log.clear_guard();
  }

  std::uint64_t best_index = 0;
  std::string best_hash = genesis_hash();
  if (text && *text) {
    for_each_line(**text, [&](std::uint64_t, std::string_view line, bool utf8) {
      if (!utf8) return;
      auto record = json::from_text<AuditRecord>(line);
      if (!record || record->index < best_index) return;
      best_index = record->index;
      best_hash = std::move(record->record_hash);
    });
  }
  log.last_hash_ = std::move(best_hash);
  log.count_ = best_index;
  return log;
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
