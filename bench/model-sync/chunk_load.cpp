// Memory of a serving node under chunk load: many clients at once pull model
// chunks from a running node's GET /api/model/chunk while a sampler reads the
// node's VmRSS from /proc/PID/status every few milliseconds. Per round it
// prints the resident size before, the highest sample during and the size a
// second after, VmHWM before and after, and the rate the clients received,
// then the baseline before the first round against the peaks; every chunk's
// bytes are checked against the model file.
//
//   tolvex-model-chunk-load --port P --pid PID --file MODEL.gguf [--clients 50] [--chunks 20]
//                           [--rounds 3] [--sample-ms 5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "integration/ledger_http.hpp"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

// Either field stays at -1 when its line is not in the status file, or when the file cannot be
// opened, for example once the process has exited.
struct Memory {
  long rss_kib = -1;
  long hwm_kib = -1;
};

// Scans /proc/PID/status line by line; std::stol skips the spaces after the tag and stops at the
// unit, so "VmRSS:   123456 kB" yields 123456.
Memory read_memory(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::stol(line.substr(6));
    else if (line.starts_with("VmHWM:")) m.hwm_kib = std::stol(line.substr(6));
  }
  return m;
}

// Converts KiB to MiB for printing, e.g. 2048 gives 2.0.
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One chunk request on its own connection; true when the reply is a 200 whose
// body is exactly the file's bytes of that chunk.
bool pull_chunk(std::uint16_t port, int file, std::uint64_t index, std::uint64_t chunk_size, std::uint64_t file_size,
                std::string& expected) {
  const std::uint64_t offset = index * chunk_size;
  // The last chunk may be short: with a file of 10,485,860 bytes and 1,048,576-byte chunks, index
  // 10 starts at 10,485,760 and is 100 bytes long. The caller keeps index below total_chunks, so
  // the subtraction does not wrap.
  const std::size_t length = static_cast<std::size_t>(std::min(chunk_size, file_size - offset));
  expected.resize(length);
  // pread leaves the descriptor's offset alone, so every worker thread can read the shared
  // descriptor at once.
  if (::pread(file, expected.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) return false;
  // A fresh connection per chunk; with Connection: close, read_all reads until the node closes it.
  testing::RawClient client(port, std::chrono::seconds(60));
  if (!client.connected()) return false;
  if (!client.send(fmt::format("GET /api/model/chunk?index={} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                               index)))
    return false;
  const std::string reply = client.read_all();
  const auto head_end = reply.find("\r\n\r\n");
  // Only the status line is checked. The body is taken as everything after the first blank line.
  if (!reply.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return false;
  // The body is compared with the file's bytes one for one.
  return std::string_view(reply).substr(head_end + 4) == expected;
}

// One round's results: memory before and after, the highest sampled VmRSS, the receive rate, chunk
// counts and the number of samples taken.
struct Round {
  Memory before, after;
  long peak_rss_kib = 0;
  double mb_per_s = 0.0;
  std::uint64_t ok = 0, failed = 0;
  std::size_t samples = 0;
};

Round run_round(std::uint16_t port, int pid, int file, std::uint64_t file_size, std::uint64_t chunk_size,
                std::uint64_t total_chunks, int clients, int chunks, int sample_ms) {
  Round r;
  r.before = read_memory(pid);
  std::atomic<bool> done{false};
  // The sampler starts before the workers and stops only after they have all joined, so its peak
  // covers the whole load. peak_rss_kib and samples are written only by this thread; the main
  // thread reads them after sampler.join().
  std::thread sampler([&] {
    while (!done.load()) {
      r.peak_rss_kib = std::max(r.peak_rss_kib, read_memory(pid).rss_kib);
      ++r.samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
    }
  });
  std::atomic<std::uint64_t> ok{0}, failed{0}, bytes{0};
  std::vector<std::thread> workers;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      std::string expected;
      for (int k = 0; k < chunks; ++k) {
        // Clients spread over the whole file, each on its own run of chunks.
        const std::uint64_t index = (static_cast<std::uint64_t>(c) * chunks + k) % total_chunks;
        if (pull_chunk(port, file, index, chunk_size, file_size, expected)) {
          ++ok;
          // Only verified chunks count toward the byte total, so the rate leaves failed pulls out.
          bytes += expected.size();
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The elapsed time ends when the last worker finishes, not when the sampler stops.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  // A one-second pause, so the after figure shows what the node keeps once the load is over rather
  // than memory still being released.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  r.after = read_memory(pid);
  r.ok = ok;
  r.failed = failed;
  r.mb_per_s = static_cast<double>(bytes.load()) / 1e6 / elapsed;
  return r;
}

// On an even count this takes the upper middle value: {1, 2, 3, 4} gives 3. The vector must not be
// empty; rounds > 0 guarantees that here.
long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, pid = 0, clients = 50, chunks = 20, rounds = 3, sample_ms = 5;
  std::string file_path;
  // Flags are read in pairs, so an unknown flag's value is skipped and a flag with no value at the
  // end is ignored. atoi gives 0 for text that is not a number, which the check below rejects for
  // every value except --sample-ms.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--pid") pid = std::atoi(argv[i + 1]);
    else if (flag == "--file") file_path = argv[i + 1];
    else if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    else if (flag == "--chunks") chunks = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--sample-ms") sample_ms = std::atoi(argv[i + 1]);
  }
  if (port <= 0 || pid <= 0 || file_path.empty() || clients <= 0 || chunks <= 0 || rounds <= 0) {
    fmt::print(stderr, "usage: tolvex-model-chunk-load --port P --pid PID --file MODEL.gguf [--clients 50] "
                       "[--chunks 20] [--rounds 3] [--sample-ms 5]\n");
    return 2;
  }
  const int file = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Seeking to the end gives the file size; a failed open and an empty file are both rejected.
  const off_t end = file < 0 ? -1 : ::lseek(file, 0, SEEK_END);
  if (end <= 0) {
    fmt::print(stderr, "cannot read {}\n", file_path);
    return 2;
  }
  const auto file_size = static_cast<std::uint64_t>(end);
  const auto manifest =
      integration::http_exchange(static_cast<std::uint16_t>(port), "GET", "/api/model/chunks/manifest");
  const auto chunk_size = manifest.body.get_number("chunk_size");
  const auto total_bytes = manifest.body.get_number("total_bytes");
  // The manifest's total must equal the local file's size; otherwise chunk indexes would not map
  // to the bytes pull_chunk compares against.
  if (manifest.status != 200 || !chunk_size || *chunk_size <= 0 || !total_bytes ||
      static_cast<std::uint64_t>(*total_bytes) != file_size) {
    fmt::print(stderr, "the node's manifest does not describe {}: {}\n", file_path, manifest.raw.substr(0, 400));
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(*chunk_size);
  // Rounds up: 10,485,860 bytes in 1,048,576-byte chunks makes 11 chunks.
  const std::uint64_t total_chunks = (file_size + size - 1) / size;

  fmt::print("{} clients x {} chunks of {} bytes from GET /api/model/chunk (file {} bytes, {} chunks), "
             "VmRSS sampled every {} ms\n",
             clients, chunks, size, file_size, total_chunks, sample_ms);
  std::vector<long> baselines, peaks, afters;  // VmRSS per round, KiB
  bool all_ok = true;
  for (int i = 1; i <= rounds; ++i) {
    const Round r = run_round(static_cast<std::uint16_t>(port), pid, file, file_size, size, total_chunks, clients,
                              chunks, sample_ms);
    fmt::print("round {}: VmRSS before {:.1f} MiB, peak {:.1f} MiB ({} samples), after {:.1f} MiB; "
               "VmHWM {:.1f} -> {:.1f} MiB; {:.0f} MB/s received; {} chunks ok, {} failed\n",
               i, mib(r.before.rss_kib), mib(r.peak_rss_kib), r.samples, mib(r.after.rss_kib), mib(r.before.hwm_kib),
               mib(r.after.hwm_kib), r.mb_per_s, r.ok, r.failed);
    baselines.push_back(r.before.rss_kib);
    peaks.push_back(r.peak_rss_kib);
    afters.push_back(r.after.rss_kib);
    all_ok = all_ok && r.failed == 0;
  }
  // Read after the last round, for the final VmHWM.
  const Memory last = read_memory(pid);
  const long highest = *std::max_element(peaks.begin(), peaks.end());
  // The baseline is the VmRSS before round 1 only, and the growth shown is the highest peak of any
  // round minus it.
  fmt::print("seed VmRSS: baseline {:.1f} MiB (before round 1), peak {:.1f} MiB (median of rounds; highest {:.1f}, "
             "+{:.1f} over the baseline), after {:.1f} MiB (last round); VmHWM {:.1f} MiB\n",
             mib(baselines.front()), mib(median(peaks)), mib(highest), mib(highest - baselines.front()),
             mib(afters.back()), mib(last.hwm_kib));
  fmt::print("{}\n", all_ok ? "every chunk byte-equal to the file" : "SOME CHUNKS FAILED");
  ::close(file);
  return all_ok ? 0 : 1;
}
