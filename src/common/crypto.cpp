/*
 * Wraps OpenSSL for SHA-256, random bytes, salted iterated password digests and Ed25519 keys and
 * signatures. Hasher owns one digest context that can be fed in pieces, finished and reset.
 * Password verification splits the stored text and re-derives the digest. Recovery checks turn a
 * credential into a seed and compare its public key. Every OpenSSL failure goes through fail(),
 * which drains the error queue.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "common/deployment.hpp"
#include "common/hex.hpp"
#include "common/unicode.hpp"

namespace tolvex::common {
namespace {

// OpenSSL failed at `what`: std::bad_alloc when it found no memory (its error
// queue says so, or is empty: the queue itself could not be made), else a
// std::runtime_error "{what}: {OpenSSL's reason}". The queue is left empty.
[[noreturn]] void fail(const char* what) {
  // An empty queue is treated as a failure to allocate the queue itself.
  bool memory = ERR_peek_error() == 0;
  unsigned long last = 0;
  // Drains the whole queue so no stale entry is left for the next failure. The message uses the
  // last entry, and any malloc reason anywhere turns the throw into bad_alloc.
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) memory = true;
    last = e;
  }
  if (memory) throw std::bad_alloc();
  char reason[256];
  ERR_error_string_n(last, reason, sizeof reason);
  throw std::runtime_error(std::string(what) + ": " + reason);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Incremental SHA-256 over several pieces.
class Hasher {
 public:
  // The context is freed by the unique_ptr even when init fails and the constructor throws.
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 unavailable");
  }
  Hasher& update(std::span<const std::uint8_t> b) {
    if (EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) != 1) fail("SHA-256 failed");
    return *this;
  }
  Hasher& update(std::string_view s) {
    if (EVP_DigestUpdate(ctx_.get(), s.data(), s.size()) != 1) fail("SHA-256 failed");
    return *this;
  }
  Sha256 finish() {
    Sha256 out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1) fail("SHA-256 failed");
    return out;
  }
  // Re-initialising reuses the same context for the next iteration instead of allocating a new
  // one.
  void reset() {
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 unavailable");
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// Derives the Ed25519 public key from the 32-byte seed by loading it as a raw private key.
std::array<std::uint8_t, 32> public_key_of(std::span<const std::uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) fail("Ed25519 unavailable");
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) fail("Ed25519 unavailable");
  return pub;
}

// Lets a 32-byte SHA-256 result be used directly as a seed.
std::string public_key_hex_of(const Sha256& seed) { return hex_encode(public_key_of(seed)); }

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) { return Hasher().update(bytes).finish(); }
Sha256 sha256(std::string_view bytes) { return Hasher().update(bytes).finish(); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

void random_bytes(std::span<std::uint8_t> out) {
  // An empty span needs no random bytes, so RAND_bytes is not called.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fail("the random source failed");
}

// Draws one byte only so that OpenSSL sets up this thread's state now. Clearing the queue keeps a
// failure here from leaking into a later fail().
bool prepare_thread_random() noexcept {
  std::uint8_t byte = 0;
  const bool made = RAND_bytes(&byte, 1) == 1;
  ERR_clear_error();
  return made;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Lengths are already equal; empty views skip the memcmp, and their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// With iterations = 3, d1 = H(salt|pw) and the loop runs for i = 1 and 2, producing d2 and d3.
// With 0 or 1 the loop never runs.
std::string derive_password_digest(std::string_view password, std::span<const std::uint8_t> salt,
                                   std::uint32_t iterations) {
  Hasher h;
  Sha256 d = h.update(salt).update(password).finish();
  for (std::uint32_t i = 1; i < iterations; ++i) {
    h.reset();
    d = h.update(d).update(salt).update(password).finish();
  }
  return hex_encode(d);
}

std::string hash_password(std::string_view password) {
  std::array<std::uint8_t, 16> salt{};
  random_bytes(salt);
  // The literal count in the text must stay equal to kPasswordIterations so that verify_password
  // re-derives the same digest.
  return "v1$" + hex_encode(salt) + "$10000$" + derive_password_digest(password, salt, kPasswordIterations);
}

namespace {
// Unsigned 32-bit decimal with one optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // "+42" gives 42, "" or "+" gives nullopt, and "4294967296" fails on its last digit.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v never grows past about ten times 2^32 and cannot wrap the
    // uint64.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace

bool verify_password(std::string_view password, std::string_view stored) {
  std::string_view text = trim(stored);
  // Text without the version prefix is taken as a legacy bare SHA-256 hex of the password.
  if (!text.starts_with("v1$")) return constant_time_equals(sha256_hex(password), text);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Splits on every '$' and keeps empty pieces. "v1$ab$10$cd" gives four pieces, while an extra
  // '$' anywhere gives five and is refused.
  for (;;) {
    std::size_t d = text.find('$', start);
    pieces.push_back(text.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (pieces.size() != 4) return false;
  // A count field that does not parse falls back to the default count. A parsed count above the
  // cap is refused before any hashing.
  std::uint32_t count = parse_u32(pieces[2]).value_or(kPasswordIterations);
  if (count > kMaxPasswordIterations) return false;
  // A salt that does not decode as hex makes the check fail.
  auto salt = hex_decode(pieces[1]);
  if (!salt) return false;
  return constant_time_equals(derive_password_digest(password, *salt, count), pieces[3]);
}

SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  SigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  key.public_key = public_key_of(seed);
  return key;
}

SigningKey generate_signing_key() {
  std::array<std::uint8_t, 32> seed{};
  random_bytes(seed);
  return signing_key_from_seed(seed);
}

std::string verifying_key_hex(const SigningKey& key) { return hex_encode(key.public_key); }

// The key object is rebuilt from the seed on every call; only the seed and public key are kept in
// SigningKey.
std::array<std::uint8_t, 64> sign(const SigningKey& key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    fail("Ed25519 signing failed");
  return sig;
}

// Tries three derivations in turn: the credential as a hex seed, the phrase hashed with the
// deployment salt, then the phrase hashed bare. Any match accepts.
bool verify_recovery_key(std::string_view credential, std::string_view expected_public_key) {
  std::string_view cred = trim(credential);
  if (cred.empty()) return false;
  std::string expected = to_lower(trim(expected_public_key));
  // 64 hex characters decode to exactly 32 bytes, so the copy fills the seed.
  if (cred.size() == 64 && is_hex(cred)) {
    auto seed = hex_decode(cred);
    Sha256 s{};
    std::copy(seed->begin(), seed->end(), s.begin());
    if (constant_time_equals(public_key_hex_of(s), expected)) return true;
  }
  // A credential that was a hex seed but did not match is still tried as a phrase, though one word
  // then fails the count.
  auto words = split_white_space(cred);
  if (words.size() < 12) return false;
  std::string phrase;
  // The words are rejoined with single spaces, so the hashed phrase is built only from the split
  // words.
  for (auto w : words) {
    if (!phrase.empty()) phrase += ' ';
    phrase.append(w);
  }
  if (constant_time_equals(public_key_hex_of(Hasher().update(phrase).update(deployment::kRecoverySalt).finish()),
                           expected))
    return true;
  return constant_time_equals(public_key_hex_of(sha256(phrase)), expected);
}

}  // namespace tolvex::common
