// The node's identity and its three small settings files in the data
// directory: node_identity.json, cpu_threads.json, mobile_policy.json and
// operator_account.txt. A settings file that is missing or does not read gives
// its built-in value silently and is not created at start; the identity is
// written whenever a new one is made. Files are replaced whole through a
// temporary file and a rename; write errors are ignored (the node keeps the
// new value in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/crypto.hpp"
#include "common/records.hpp"
#include "node/node_error.hpp"

namespace tolvex::node {

struct NodeState;

struct NodeIdentity {
  std::string node_id;
  common::SigningKey signing_key;
};

// Reads node_identity.json. A missing file, or one whose content is not a
// usable identity, gives a new identity (an unusable file is first renamed to
// "<name>.invalid-<unix seconds>"). Any other error reading it is returned
// (IdentityUnreadable, the system's description): the start must stop rather
// than replace the key.
std::expected<NodeIdentity, NodeError> load_node_identity(const std::filesystem::path& path);
// A new node id and key, written to `path` (0600).
NodeIdentity create_node_identity(const std::filesystem::path& path);

// max_threads - 1 from 4 threads on, else max_threads.
std::size_t default_thread_request(std::uint64_t max_threads);
// 0 becomes 1; above the bound (max_threads, at least 1) becomes the bound.
std::size_t clamp_threads(std::uint64_t requested, std::uint64_t max_threads);
// The allocation from cpu_threads.json (or the default), also handed to the
// compute pool.
std::size_t load_cpu_threads(const std::filesystem::path& path, std::uint64_t max_threads);
std::size_t set_cpu_threads(NodeState& state, std::uint64_t requested);

common::MobileContributorPolicy default_mobile_policy();
common::MobileContributorPolicy load_mobile_policy(const std::filesystem::path& path);
common::MobileContributorPolicy get_mobile_policy(NodeState& state);
void set_mobile_policy(NodeState& state, const common::MobileContributorPolicy& policy);

// The trimmed content; nothing when missing, unreadable or blank.
std::optional<std::string> load_operator_account(const std::filesystem::path& path);
std::optional<std::string> get_operator_account(NodeState& state);
// Stores the trimmed id unless it is blank, a reserve or system account,
// "guest" or "anonymous"; writes the file only when the value changes.
void set_operator_account(NodeState& state, std::string_view account_id);

}  // namespace tolvex::node
