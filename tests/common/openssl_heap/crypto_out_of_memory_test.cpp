// The crypto layer when OpenSSL finds no memory: every allocation OpenSSL
// makes goes through this binary's functions (CRYPTO_set_mem_functions, which
// works only before OpenSSL's first allocation: hence a binary of its own),
// and while `refusing` is set each of them fails. Each operation then throws
// std::bad_alloc, the fault a request answers with 503 and a ledger change is
// taken back for, where it used to abort the process; once memory is back it
// works again. A thread whose random generator cannot be made is not made.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/ids.hpp"
#include "common/thread.hpp"
#include "common/thread_pool.hpp"

namespace tolvex::common {
namespace {

std::atomic<bool> refusing{false};

void* openssl_malloc(std::size_t n, const char*, int) { return refusing ? nullptr : std::malloc(n); }
void* openssl_realloc(void* p, std::size_t n, const char*, int) { return refusing ? nullptr : std::realloc(p, n); }
void openssl_free(void* p, const char*, int) { std::free(p); }

const bool kInstalled = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

// Made first, as the node's main thread makes it before any other thread
// starts: OpenSSL's process-wide state (its library context and primary
// random generator). OpenSSL never tries to make that state again once it
// failed (later calls find its context without a lock and fault), so the node
// makes it while memory is there, and a start that cannot goes no further.
class CryptoOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kInstalled) << "OpenSSL allocated before the test could replace its allocator";
    ASSERT_TRUE(prepare_thread_random());
  }
};

struct Refusing {
  Refusing() { refusing = true; }
  ~Refusing() { refusing = false; }
};

// What `op` threw on a thread of its own (whose OpenSSL state is yet to be
// made): "bad_alloc", "other: {what}", or "" when it returned.
std::string thrown_on_fresh_thread(const std::function<void()>& op) {
  std::string thrown;
  std::thread([&] {
    try {
      op();
    } catch (const std::bad_alloc&) {
      thrown = "bad_alloc";
    } catch (const std::exception& e) {
      thrown = std::string("other: ") + e.what();
    }
  }).join();
  return thrown;
}

TEST_F(CryptoOutOfMemory, EveryOperationThrowsBadAllocAndWorksOnceMemoryIsBack) {
  const SigningKey key = generate_signing_key();
  const std::string stored = hash_password("p");
  const std::array<std::uint8_t, 3> message{1, 2, 3};
  const struct {
    const char* name;
    std::function<void()> op;
  } operations[] = {
      {"sha256", [] { (void)sha256_hex("abc"); }},
      {"random_bytes",
       [] {
         std::array<std::uint8_t, 16> out{};
         random_bytes(out);
       }},
      {"new_id", [] { (void)new_id("tx-"); }},
      {"hash_password", [] { (void)hash_password("p"); }},
      {"verify_password", [&] { (void)verify_password("p", stored); }},
      {"generate_signing_key", [] { (void)generate_signing_key(); }},
      {"signing_key_from_seed", [&] { (void)signing_key_from_seed(key.seed); }},
      {"sign", [&] { (void)sign(key, message); }},
      {"verify_recovery_key", [&] { (void)verify_recovery_key(std::string(64, 'a'), verifying_key_hex(key)); }},
  };
  for (const auto& o : operations) {
    SCOPED_TRACE(o.name);
    {
      Refusing refuse;
      EXPECT_EQ(thrown_on_fresh_thread(o.op), "bad_alloc");
    }
    EXPECT_EQ(thrown_on_fresh_thread(o.op), "");
  }
  // On this thread, whose random generator and error queue exist: a digest
  // still needs memory for its state each time.
  {
    Refusing refuse;
    EXPECT_THROW((void)sha256_hex("abc"), std::bad_alloc);
    EXPECT_THROW((void)sign(key, message), std::bad_alloc);
  }
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(CryptoOutOfMemory, AThreadWhoseRandomGeneratorCannotBeMadeIsNotMade) {
  std::atomic<bool> ran = false;
  {
    Refusing refuse;
    auto thread = Thread::start(stack::kKernel, [&] { ran = true; });
    ASSERT_FALSE(thread);
    EXPECT_EQ(thread.error(), std::errc::not_enough_memory);
    // Launched together, each is told apart when waited for, and none runs.
    std::vector<Thread> launched;
    for (int i = 0; i < 4; ++i) {
      auto t = Thread::launch(stack::kKernel, [&] { ran = true; });
      ASSERT_TRUE(t);
      launched.push_back(std::move(*t));
    }
    for (auto& t : launched) {
      EXPECT_EQ(t.ready(), std::errc::not_enough_memory);
      EXPECT_FALSE(t.joinable());
    }
    EXPECT_FALSE(ThreadPool::start(3, stack::kKernel));
  }
  EXPECT_FALSE(ran);
  auto thread = Thread::start(stack::kKernel, [&] { ran = true; });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolvex::common
