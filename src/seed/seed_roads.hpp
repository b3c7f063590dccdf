// Every road a node takes to the seed, as the rows of one table: the ports a
// road tries, in order, and the connect time-out (name look-up and connect;
// the write gets it again), whole-reply time-out and reply cap of its
// exchanges. The node's network settings, the dispatcher's forward, the
// updater and the model sync start from these rows; tests shorten the waits
// and point the ports at loopback in their own copies.
//
// This is the one place the port numbers of the mesh are written.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/http_client.hpp"
#include "common/records.hpp"

namespace tolvex::seed {

// The port every node serves HTTP on, and the seed's second port.
inline constexpr std::uint16_t kNodePort = 4040;
// The seed's own port, tried first.
inline constexpr std::uint16_t kSeedPort = 40083;
// Plain HTTP: where the job forward and the model sync go when the node port
// could not be reached.
inline constexpr std::uint16_t kPlainHttpPort = 80;
// HTTPS: named beside kSeedPort in the seed list a bootstrap reply gives.
inline constexpr std::uint16_t kSeedHttpsPort = 443;

// The seed's ports in the order the ledger, notice, bootstrap, contributor and
// release-manifest roads try them.
inline constexpr std::array<std::uint16_t, 2> kSeedPorts{kSeedPort, kNodePort};
// The node port, then plain HTTP.
inline constexpr std::array<std::uint16_t, 2> kNodeThenPlainPorts{kNodePort, kPlainHttpPort};

// `first`, then plain HTTP unless `first` is plain HTTP already (the model
// sync's ports for a configured seed port).
inline std::vector<std::uint16_t> then_plain_http(std::uint16_t first) {
  std::vector<std::uint16_t> ports{first};
  if (first != kPlainHttpPort) ports.push_back(kPlainHttpPort);
  return ports;
}

// One road: where it goes and what one exchange on it may take.
struct Road {
  std::span<const std::uint16_t> ports;
  common::HttpExchangeOptions limits;  // initial_capacity is a starting size, no limit

  std::vector<std::uint16_t> port_list() const { return {ports.begin(), ports.end()}; }
};

// A model chunk's reply holds the chunk and a head: its cap is the chunk's
// length and this much more.
inline constexpr std::size_t kModelChunkSlack = 65536;
// A model chunk's reader wakes only once this much has arrived (or the seed
// closed): fewer, larger reads for a 2 MiB body.
inline constexpr std::size_t kModelChunkReadLowWater = 262144;

// A bootstrap reply lists the seed's recent peers: at most kMaxPeers peers
// within the peer caps and its own entry (named by its host). Its cap is that
// many records at their longest text, and room for the head and the reply's
// other fields (names, hashes, counts, a time and the seed's two addresses),
// which take far less. A flooded seed's full table thus never fails a node's
// bootstrap. The road's 4 s suffice for such a reply on loopback and a LAN: a
// seed holding 10,000 peers at the longest texts as control bytes answers
// 33 MiB whole in 0.2 s on loopback, 0.4 s at 1 Gbit/s and 2.9 s at
// 100 Mbit/s (bench/mesh/bootstrap_flood.sh).
inline constexpr std::size_t kBootstrapEnvelopeBytes = 65536;
inline constexpr std::size_t kBootstrapReplyCap =
    (common::kMaxPeers + 1) * common::kMaxPeerRecordJson + kBootstrapEnvelopeBytes;

struct SeedRoads {
  using Options = common::HttpExchangeOptions;
  using ms = std::chrono::milliseconds;

  // GET /api/ledger/sync: 4 s, 6 s, 256 MiB; the next port after any failure.
  Road ledger_sync{kSeedPorts, {ms(4000), ms(6000), common::kLedgerReplyCap, 65536}};
  // A relayed ledger-changing POST: 4 s, 6 s, 256 MiB. The next port only
  // when the request could not be sent: a late answer is no answer.
  Road ledger_relay{kSeedPorts, {ms(4000), ms(6000), common::kLedgerReplyCap, 16384}};
  // POST /api/network/heartbeat: 5 s to connect; its one answer (dropped)
  // within 10 s and 512 bytes. The next port only when the request could not
  // be sent.
  Road heartbeat{kSeedPorts, {ms(5000), ms(10000), 512, 512}};
  // POST /api/network/disconnect: 3 s to connect; answer within 10 s and 256
  // bytes; sent as the heartbeat is.
  Road disconnect{kSeedPorts, {ms(3000), ms(10000), 256, 256}};
  // GET /api/network/bootstrap: 3 s, 4 s, kBootstrapReplyCap (about 37 MiB).
  // The reply is read into room for the whole cap, taken at once: that is
  // only address space until the reply fills it (a block of its own, pages
  // mapped as they are written), and a full table is then read without being
  // copied again and again as its buffer grows.
  Road bootstrap{kSeedPorts, {ms(3000), ms(4000), kBootstrapReplyCap, kBootstrapReplyCap + 1}};
  // The contributor's poll for a job: 3 s, 5 s, 1 MiB; its round moves to the
  // next port when the poll fails.
  Road job_poll{kSeedPorts, {ms(3000), ms(5000), common::kDefaultReplyCap, 16384}};
  // The contributor's submit of a result, on the port its poll used: 15 s to
  // connect; its one answer within 10 s and 512 bytes.
  Road job_submit{kSeedPorts, {ms(15000), ms(10000), 512, 512}};
  // POST /api/compute/execute forwarded to the seed: 3 s to connect, the
  // job's whole run (330 s) for the reply, 32 MiB. Plain HTTP only when
  // connecting to the node port failed: a seed that took the job may be
  // running it already.
  Road job_forward{kNodeThenPlainPorts, {ms(3000), ms(330000), common::kForwardReplyCap, 65536}};
  // The updater's release manifest: 2 s (name look-up included), 3 s, 1 MiB;
  // the next port after any failure.
  Road release_manifest{kSeedPorts, {ms(2000), ms(3000), common::kDefaultReplyCap, 8192}};
  // The model sync's chunk manifest: 4 s, 8 s, 1 MiB, on the configured seed
  // port (the node port unless set) then plain HTTP.
  Road model_manifest{kNodeThenPlainPorts, {ms(4000), ms(8000), common::kDefaultReplyCap, 16384}};
  // One model chunk: 8 s, 30 s; the cap (and buffer) is worked out per chunk
  // by model_chunk_limits.
  Road model_chunk{kNodeThenPlainPorts, {ms(8000), ms(30000), 0, 0, kModelChunkReadLowWater}};
};

inline constexpr SeedRoads kSeedRoads{};

// The reply cap of fetching a chunk of `length` bytes.
inline std::size_t model_chunk_cap(std::uint64_t length) { return static_cast<std::size_t>(length) + kModelChunkSlack; }

// The limits of one chunk fetch capped at `cap`, with the given time-outs: the
// reply is read into one buffer of that size (no growth, and the chunk is
// never copied out of it), the reader woken for a good share of it at once
// rather than for every few packets.
inline common::HttpExchangeOptions model_chunk_limits(std::size_t cap, std::chrono::milliseconds connect,
                                                      std::chrono::milliseconds reply) {
  return {connect, reply, cap, cap, std::min(cap, kSeedRoads.model_chunk.limits.read_low_water)};
}

}  // namespace tolvex::seed
