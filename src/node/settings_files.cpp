/*
 * Reads and writes the node's small settings files: its identity, CPU thread count, mobile
 * contributor policy and operator account. The loaders fall back to a default, or to a fresh
 * identity, on a missing, unreadable or malformed file, so only an unreadable identity file stops
 * the start. The setters change the shared state first, then write the file through
 * write_file_atomic and ignore a failed write.
 */
#include "node/settings_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/compute_threads.hpp"
#include "common/file_io.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {
namespace {

std::optional<NodeIdentity> identity_from_text(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto member = [&](std::string_view key) -> std::string {
    if (const auto* s = value->get_string(key)) return *s;
    return {};
  };
  std::string node_id = member("node_id");
  std::string seed_hex = member("secret_seed_hex");
  // A missing or non-string member reads as empty and fails here. The key is rebuilt from the
  // 32-byte seed, so the file's public_key_hex is never read.
  if (node_id.empty() || seed_hex.size() != 64) return std::nullopt;
  auto seed = common::hex_decode(seed_hex);
  if (!seed || seed->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  std::copy(seed->begin(), seed->end(), bytes.begin());
  return NodeIdentity{std::move(node_id), common::signing_key_from_seed(bytes)};
}

}  // namespace

NodeIdentity create_node_identity(const std::filesystem::path& path) {
  NodeIdentity id{common::new_node_id(), common::generate_signing_key()};
  json::Value file = json::Value::object();
  file["node_id"] = id.node_id;
  file["public_key_hex"] = common::verifying_key_hex(id.signing_key);
  file["secret_seed_hex"] = common::hex_encode(std::span<const std::uint8_t>(id.signing_key.seed));
  // A failed write still serves this run; the next start makes another identity.
  (void)common::write_file_atomic(path, file.dump_pretty(), 0600);
  return id;
}

std::expected<NodeIdentity, NodeError> load_node_identity(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  if (!text) {
    // Only a missing file makes a new identity; any other read error stops with
    // IdentityUnreadable.
    if (text.error() == std::errc::no_such_file_or_directory) return create_node_identity(path);
    return std::unexpected(NodeError{NodeError::Kind::IdentityUnreadable, text.error().message(), {}});
  }
  if (auto id = identity_from_text(*text)) return std::move(*id);
  // Keep the unusable file: it may hold the only copy of a key someone wants back.
  if (!common::set_aside(path)) return NodeIdentity{common::new_node_id(), common::generate_signing_key()};
  return create_node_identity(path);
}

std::size_t default_thread_request(std::uint64_t max_threads) {
  // One thread is left free from 4 threads up: 8 gives 7, 4 gives 3, 3 gives 3.
  return max_threads >= 4 ? max_threads - 1 : max_threads;
}

std::size_t clamp_threads(std::uint64_t requested, std::uint64_t max_threads) {
  // A max of 0 counts as 1, and so does a request of 0. A request of 64 with a max of 16 gives 16.
  std::uint64_t bound = max_threads == 0 ? 1 : max_threads;
  if (requested == 0) return 1;
  return requested > bound ? bound : requested;
}

std::size_t load_cpu_threads(const std::filesystem::path& path, std::uint64_t max_threads) {
  std::uint64_t requested = default_thread_request(max_threads);
  if (auto text = common::read_file(path); text && common::is_valid_utf8(*text)) {
    if (auto value = json::parse(*text)) {
      const json::Value* n = value->find("allocated_threads");
      // Only an unsigned integer replaces the default; any other kind of value is ignored.
      if (n && n->kind() == json::Kind::UInt) requested = n->as_uint();
    }
  }
  std::size_t allocated = clamp_threads(requested, max_threads);
  common::set_compute_threads(allocated);
  return allocated;
}

std::size_t set_cpu_threads(NodeState& state, std::uint64_t requested) {
  // The shared count and the compute threads change before the file is written, so a failed write
  // still holds for this run.
  std::size_t allocated = clamp_threads(requested, state.host_facts.max_threads);
  state.allocated_thread_count->store(allocated);
  common::set_compute_threads(allocated);
  json::Value file = json::Value::object();
  file["allocated_threads"] = static_cast<std::uint64_t>(allocated);
  (void)common::write_file_atomic(state.data_dir / "cpu_threads.json", file.dump_pretty());
  return allocated;
}

common::MobileContributorPolicy default_mobile_policy() {
  common::MobileContributorPolicy p;
  p.form_factor = common::FormFactor::Desktop;
  p.network_policy = common::NetworkPolicy::WiFiOnly;
  p.power_policy = common::PowerPolicy::ChargingOnly;
  p.monthly_cellular_cap_mb = 2048;
  p.min_battery_floor_pct = 20;
  p.max_thermal_limit_c = 42.0f;
  p.allocated_cores = 2;
  return p;
}

common::MobileContributorPolicy load_mobile_policy(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  if (!text || !common::is_valid_utf8(*text)) return default_mobile_policy();
  auto policy = json::from_text<common::MobileContributorPolicy>(*text);
  // Any failure falls back to the whole default policy, not field by field.
  return policy ? *policy : default_mobile_policy();
}

common::MobileContributorPolicy get_mobile_policy(NodeState& state) { return state.mobile_policy->copy(); }

void set_mobile_policy(NodeState& state, const common::MobileContributorPolicy& policy) {
  auto locked = state.mobile_policy->lock();
  *locked = policy;
  // Written under the lock so two changes reach the file in the order they were made.
  (void)common::write_file_atomic(state.data_dir / "mobile_policy.json", json::to_text(policy, true));
}

std::optional<std::string> load_operator_account(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  // Surrounding whitespace is dropped, and a file holding only whitespace counts as no account.
  auto trimmed = common::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> get_operator_account(NodeState& state) { return state.operator_account->copy(); }

void set_operator_account(NodeState& state, std::string_view account_id) {
  auto t = common::trim(account_id);
  // Blank text and the reserved prefixes and names are ignored without a word. The value stored
  // and written is the trimmed one.
  if (t.empty() || t.starts_with("reserve:") || t.starts_with("account:") || t == "guest" || t == "anonymous") return;
  auto locked = state.operator_account->lock();
  // An unchanged account is not rewritten. The write below runs under the lock, so the file
  // follows the order of changes.
  if (*locked && **locked == t) return;
  *locked = std::string(t);
  (void)common::write_file_atomic(state.data_dir / "operator_account.txt", t);
}

}  // namespace tolvex::node
