// Building the node state at start. Runs once, on the runtime (the engine
// starts its model-sync task on `executor`), before anything is shared.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "node/host_facts.hpp"
#include "node/network_config.hpp"
#include "node/node_error.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {

struct NodeStateOptions {
  NetworkConfig network;
  HostProbe host_probe;
  // The dashboard directory the updater keeps current (settled before the
  // node state so that the updater and the server agree on it).
  std::filesystem::path dashboard_dir = "./apps/desktop/dist";
  // The engine's outside hosts and time-outs (tests point them at loopback).
  engine::EngineOptions engine = engine::EngineOptions::defaults();
};

// A fatal start failure: the whole line for standard error, such as
// "Failed to open ledger: Io(...)". The process exits with status 101.
struct StartFailure {
  std::string message;
};

std::expected<std::shared_ptr<NodeState>, StartFailure> node_state_new(const std::filesystem::path& data_dir,
                                                                       bool is_seed, const NodeStateOptions& options,
                                                                       const boost::asio::any_io_executor& executor);

// Creates the data directory (0700) with any missing parents; an existing
// directory is accepted as it is. A failure is a DataDirFailed with the
// system's description.
std::expected<void, NodeError> create_data_dir(const std::filesystem::path& data_dir);

struct LoadedJobHistory {
  std::vector<common::ExecutedJobRecord> records;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
};
// job_history.json in file order with its status counts; empty when missing.
// A file that exists but does not read is renamed to
// "job_history.json.invalid-<unix seconds>" before anything rewrites it.
LoadedJobHistory load_job_history(const std::filesystem::path& path);

}  // namespace tolvex::node
