// The node's append-only audit log: tolvex_audit.jsonl, one compact JSON
// record a line, each record chained to the one before it by SHA-256.
//
// record_hash = sha256_hex("{index}:{event_type}:{actor}:{details}:{prev_hash}")
// where {details} is the compact JSON of the redacted details (keys sorted),
// byte for byte the text under "details" in the line, so any line can be
// re-hashed on its own. The timestamp is not chained.
//
// Thread-safety: the node keeps its one AuditLog behind the audit lock;
// append() also serialises itself. Opening never fails in practice: whatever
// cannot be read degrades to the records that could be.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "common/file_system.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tolvex::audit {

// The chain's anchor: the first record of every log names sha256_hex of this
// text as its prev_hash. Every node and every release must keep it unchanged.
inline constexpr char kGenesisText[] = "tolvex-audit-genesis-v1";
static_assert(sizeof(kGenesisText) - 1 == 23);

// sha256_hex(kGenesisText).
const std::string& genesis_hash();

struct AuditRecord {
  std::uint64_t index = 0;
  std::string event_type;
  std::string actor;
  json::Value details;
  common::UtcTime timestamp{};
  std::string prev_hash;
  std::string record_hash;
  bool operator==(const AuditRecord&) const = default;
};
TOLVEX_JSON_RECORD(AuditRecord);

struct AuditError {
  enum class Kind : std::uint8_t { IoError, SerializationError };
  Kind kind = Kind::IoError;
  std::string detail;  // the underlying error's own message
  int os_code = 0;     // IoError: the system's error number
  // "File I/O error: {}" / "Serialization error: {}".
  std::string to_string() const;
};

// The hash a record must carry, from its chained fields.
std::string compute_record_hash(std::uint64_t index, std::string_view event_type, std::string_view actor,
                                const json::Value& details, std::string_view prev_hash);

// Replaces, at any depth, the value of every object key whose lower-cased form
// contains "password", "secret", "private_key" or "token" with "[REDACTED]".
void redact_details(json::Value& details);

struct AuditOpenOptions {
  // Null means the real file system.
  std::shared_ptr<common::FileSystem> file_system;
  // The SHA-256 of the ledger file as it stood before the ledger was opened.
  // When the guard file names this very ledger, the last group written ahead
  // never got its ledger save (a crash in between): its lines are cut off,
  // provided the guard's size is a whole number of bytes within the file at a
  // line boundary. Any other guard cuts nothing and is reported with one line
  // on standard error.
  std::optional<std::string> ledger_on_disk;
};

class AuditLog {
 public:
  AuditLog(AuditLog&&) noexcept = default;
  AuditLog& operator=(AuditLog&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  // record_hash of the last record written, or the genesis hash.
  const std::string& last_hash() const { return last_hash_; }
  // Index of the last record handed out; the next record gets count() + 1.
  std::uint64_t count() const { return count_; }

  // Redacts `details`, chains and writes one line (the file is opened for
  // appending, written and closed on every call) and returns exactly what was
  // written. A failed call keeps last_hash() but has used up its index.
  std::expected<AuditRecord, AuditError> append(std::string_view event_type, std::string_view actor,
                                                json::Value details);

  // ---- records written ahead of the ledger save that holds their changes ----
  struct Entry {
    std::string event_type;
    std::string actor;
    json::Value details;
  };
  // A group written by write_ahead. It holds the log (every other append
  // waits) until it is dropped, which keeps the group, or taken back.
  class Group {
   public:
    const std::vector<AuditRecord>& records() const { return records_; }

   private:
    friend class AuditLog;
    std::unique_lock<std::mutex> lock_;
    std::uint64_t start_ = 0;  // the file's size before the group
    std::string hash_before_;
    std::vector<AuditRecord> records_;
  };
  // Notes the file's size with `ledger_on_disk` (the SHA-256 of the ledger
  // file as it is now) in the guard file beside the log, then appends the
  // entries as records, each chained as by append(), and syncs them. A failure
  // leaves the file as it was (and last_hash() with it) and returns the error;
  // no memory is IoError with os_code ENOMEM, found before anything is written.
  std::expected<Group, AuditError> write_ahead(std::span<Entry> entries, std::string_view ledger_on_disk);
  // The ledger save failed: cuts the group's lines off again and goes back to
  // the hash before it (the indexes stay used up). Takes no memory.
  void take_back(Group group);

 private:
  friend std::expected<AuditLog, AuditError> open_audit_log(const std::filesystem::path&, AuditOpenOptions);
  AuditLog(std::filesystem::path path, std::string last_hash, std::uint64_t count,
           std::shared_ptr<common::FileSystem> fs);
  AuditRecord next_record(std::string_view event_type, std::string_view actor, json::Value details,
                          std::string_view prev_hash);
  void clear_guard();

  std::filesystem::path path_;
  std::filesystem::path guard_path_;  // beside the log, extension "guard"
  std::string last_hash_;
  std::uint64_t count_ = 0;
  std::unique_ptr<std::mutex> mutex_;
  std::shared_ptr<common::FileSystem> fs_;
};


// Opens (or starts) the log at `file`, resuming from the record with the
// highest index. Lines that are empty, not UTF-8 or not a whole record are
// skipped; a missing or unreadable file gives an empty chain.
std::expected<AuditLog, AuditError> open_audit_log(const std::filesystem::path& file, AuditOpenOptions options = {});

// ---- verification (not used by the node itself; for operators and tests) ----

struct AuditBreak {
  enum class Kind : std::uint8_t {
    UnreadableLine,   // not UTF-8 or not a whole record
    HashMismatch,     // record_hash does not match the record's own fields
    LinkMismatch,     // prev_hash does not name the record before it
    IndexNotRising,   // index not above the previous record's
  };
  Kind kind = Kind::UnreadableLine;
  std::uint64_t line = 0;  // 1-based line number in the file
  std::string message;
};

struct AuditVerification {
  std::uint64_t records = 0;              // records checked before the first break (all when none)
  std::optional<AuditBreak> first_break;  // empty when the whole chain holds
};

// Walks the whole file from the genesis hash and reports the first broken
// link. Gaps in the numbering are allowed (a failed append uses up its index).
std::expected<AuditVerification, AuditError> verify_audit_log(const std::filesystem::path& file);

}  // namespace tolvex::audit
