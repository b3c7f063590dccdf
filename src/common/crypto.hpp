// Digests, password hashes, authority recovery credentials and Ed25519 node
// keys. Pure functions (apart from the random source); safe on any thread.
//
// When OpenSSL fails (its digest, key or random-generator state cannot be
// made), a function throws: std::bad_alloc when there was no memory for it,
// else std::runtime_error "{what}: {OpenSSL's reason}". Both are faults of the
// request or the start that called, never of the process.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::common {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
// 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// Fills `out` from OpenSSL's random generator, seeded from the operating
// system's source (throws as above when it fails).
void random_bytes(std::span<std::uint8_t> out);

// Makes this thread's random generator (OpenSSL makes one per thread, on its
// first use) and error queue now; false when they cannot be had.
bool prepare_thread_random() noexcept;

// Equal length and equal bytes, in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// Iterated salted SHA-256: d1 = H(salt|pw), d(i+1) = H(d(i)|salt|pw).
// Counts 0 and 1 both mean one iteration.
std::string derive_password_digest(std::string_view password, std::span<const std::uint8_t> salt,
                                   std::uint32_t iterations);

inline constexpr std::uint32_t kPasswordIterations = 10000;
// A stored hash asking for more work than this is refused, so a planted hash
// cannot pin the ledger lock for minutes.
inline constexpr std::uint32_t kMaxPasswordIterations = 1'000'000;

// "v1$" + hex(16-byte salt) + "$10000$" + digest.
std::string hash_password(std::string_view password);
// Versioned or legacy (bare SHA-256 hex) stored hashes; false on anything malformed.
bool verify_password(std::string_view password, std::string_view stored);

// Ed25519 key held as its 32-byte seed and public key.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};

SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed);
SigningKey generate_signing_key();
std::string verifying_key_hex(const SigningKey& key);
// RFC 8032 signature of `message` (64 bytes).
std::array<std::uint8_t, 64> sign(const SigningKey& key, std::span<const std::uint8_t> message);

// An authority credential: the 64-hex secret seed, or a phrase of at least 12
// words hashed (salted, then unsalted) into a seed.
bool verify_recovery_key(std::string_view credential, std::string_view expected_public_key);

}  // namespace tolvex::common
