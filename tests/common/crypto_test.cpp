/*
 * Checks the crypto helpers against known vectors and fixed cases: SHA-256 hex digests, Ed25519
 * keys and signatures derived from 32-byte seeds, password hashes in the "v1$salt$count$digest"
 * form and the bare legacy digest, and recovery keys given as a hex secret or as a word phrase.
 * Two local helpers upper-case ASCII and turn hex seeds into fixed-size arrays.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/deployment.hpp"
#include "common/hex.hpp"

namespace tolvex::common {
namespace {

TEST(Sha256, FipsVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The million-'a' input drives the digest through many blocks; a failure prints only the first
  // 20 characters of the input.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
}

}  // namespace
}  // namespace tolvex::common

namespace tolvex::common {
namespace {

// Only a to z change; digits and other bytes are kept. It is used to build upper-case variants of
// hex strings.
std::string to_upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Expects a 64-hex-digit string; the decoded bytes are copied into a zero-filled 32-byte seed.
std::array<std::uint8_t, 32> seed_of(const char* hex) {
  auto b = hex_decode(hex);
  std::array<std::uint8_t, 32> s{};
  std::copy(b->begin(), b->end(), s.begin());
  return s;
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
       "27beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto key = signing_key_from_seed(seed_of(c.secret));
    EXPECT_EQ(verifying_key_hex(key), c.public_key);
    auto msg = hex_decode(c.message);
    EXPECT_EQ(hex_encode(sign(key, *msg)), c.signature);
  }
  // Two freshly generated keys must differ, and rebuilding a key from its seed must give the same
  // public key.
  auto a = generate_signing_key(), b = generate_signing_key();
  EXPECT_NE(verifying_key_hex(a), verifying_key_hex(b));
  EXPECT_EQ(verifying_key_hex(signing_key_from_seed(a.seed)), verifying_key_hex(a));
}

// Builds a stored hash by hand, with the count field's text kept apart from the iterations
// actually used, so the cases can check how verify_password parses that field.
std::string versioned(std::string_view password, std::string_view salt_hex, std::string_view count,
                      std::uint32_t iterations) {
  auto salt = hex_decode(salt_hex);
  return "v1$" + std::string(salt_hex) + "$" + std::string(count) + "$" +
         derive_password_digest(password, *salt, iterations);
}

TEST(Passwords, HashAndVerify) {
  std::string h = hash_password("correct horse");
  ASSERT_EQ(h.size(), 106u);
  EXPECT_TRUE(h.starts_with("v1$"));
  // Each call draws a fresh salt, so hashing the same password twice gives different text.
  EXPECT_NE(h, hash_password("correct horse"));  // fresh salt each time

  const std::string salt = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string password;
    std::string stored;
    bool ok;
  };
  // The stored text is trimmed. The count is read leniently: unparsable means 10000, 0 means 1,
  // one leading plus is allowed, and more than 1000000 is refused. The salt must be even-length
  // hex of either case, with exactly four $-separated pieces. A bare lower-case SHA-256 hex digest
  // is accepted as a legacy hash, and passing the stored text as the password fails.
  const Case cases[] = {
      {"correct horse", h, true},
      {"correct horse ", h, false},
      {"wrong", h, false},
      {"correct horse", "  \t" + h + "\n", true},                                     // stored text is trimmed
      {"pw", versioned("pw", salt, "abc", 10000), true},                               // unparsable count means 10000
      {"pw", versioned("pw", salt, "0", 1), true},                                     // 0 means one iteration
      {"pw", versioned("pw", salt, "+5", 5), true},                                    // one leading plus allowed
      {"pw", versioned("pw", "00112233445566778899AABBCCDDEEFF", "7", 7), true},      // upper-case salt
      {"pw", "v1$" + salt + "$7", false},                                              // 3 pieces
      {"pw", versioned("pw", salt, "7", 7) + "$x", false},                             // 5 pieces
      {"pw", "v1$0$7$" + derive_password_digest("pw", {}, 7), false},                  // odd salt
      {"pw", "v1$zz$7$" + derive_password_digest("pw", {}, 7), false},                 // non-hex salt
      {"pw", versioned("pw", salt, "1000001", 1000001), false},                        // over the work cap
      {"pw", versioned("pw", salt, "1000000", 1000000), true},
      {"pw", sha256_hex("pw"), true},                                                  // legacy digest
      {"pw", to_upper_ascii(sha256_hex("pw")), false},                                 // legacy digest in upper case
      {sha256_hex("pw"), sha256_hex("pw"), false},                                     // a stored hash is no password
      {h, h, false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(c.password, c.stored), c.ok) << c.password << " / " << c.stored;
}

TEST(RecoveryKey, SecretKeyAndPhrase) {
  const char* secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
  const char* pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string phrase = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima";
  auto seed_pub = [](const std::string& text) {
    auto s = sha256(text);
    return verifying_key_hex(signing_key_from_seed(s));
  };
  // A phrase seeds the key with sha256 of the phrase followed by the deployment salt, or of the
  // bare phrase; both keys are tried.
  const std::string salted_pub = seed_pub(phrase + deployment::kRecoverySalt);
  const std::string plain_pub = seed_pub(phrase);
  struct Case {
    std::string credential;
    std::string expected;
    bool ok;
  };
  // A hex secret is accepted in either case and with surrounding whitespace, and the expected key
  // is compared ignoring case and whitespace. A phrase matches either seed, and tabs, newlines and
  // double spaces between words are accepted. The 11-word phrase fails even against its own
  // derived key, so the word count is checked. Non-hex, empty and blank credentials fail.
  const Case cases[] = {
      {secret, pub, true},
      {to_upper_ascii(secret), pub, true},
      {std::string(" ") + secret + "\n", "  " + to_upper_ascii(pub) + " ", true},
      {secret, plain_pub, false},
      {phrase, salted_pub, true},
      {phrase, plain_pub, true},
      {"alpha\tbravo\n charlie  delta echo foxtrot golf hotel india juliet kilo lima", salted_pub, true},
      {"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo", seed_pub("alpha bravo charlie delta echo "
                                                                                     "foxtrot golf hotel india juliet "
                                                                                     "kilo"), false},  // 11 words
      {std::string(64, 'g'), pub, false},
      {"", pub, false},
      {"   ", pub, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_recovery_key(c.credential, c.expected), c.ok) << c.credential;
}

}  // namespace
}  // namespace tolvex::common
