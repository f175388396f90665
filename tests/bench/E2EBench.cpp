// Sealing and opening 1 MiB records beside raw OpenSSL AES-256-GCM on the same buffers, and
// the cost of making a password verifier.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include "base/Memory.hpp"

#include <vector>

#include "e2e/Crypto.hpp"
#include "e2e/SecureSession.hpp"
#include "unattended/Unattended.hpp"

namespace {

constexpr std::size_t kPayload = 1 << 20;
// Passed as both keys of a session, so that one session can open what another one sealed.
const std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                           12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                           23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_RawAesGcmSeal(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5A);
  // The extra 16 bytes hold the tag behind the ciphertext.
  std::vector<std::uint8_t> out(kPayload + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is set up once, outside the timed loop, so the rounds measure encryption and not key
  // expansion.
  EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), kKey.data(), nullptr, nullptr);
  std::uint8_t iv[12] = {};
  for (auto _ : state) {
    ++iv[11];
    int n = 0;
    // Null for cipher and key keeps those already in the context and sets only the IV.
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    // The tag exists only after the final call, so it is fetched last.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kPayload);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Each round receives its record as a new buffer, whose cost is part of the result; the next
// benchmark passes in one buffer for all rounds to show the difference.
void BM_SecureSessionSeal(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5A);
  SecureSession session(kKey, kKey, "000 000");
  for (auto _ : state) benchmark::DoNotOptimize(session.seal(2, payload).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_SecureSessionSealIntoKeptBuffer(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5A);
  SecureSession session(kKey, kKey, "000 000");
  ByteBuffer record;
  for (auto _ : state) {
    session.seal(2, payload, record);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_RawAesGcmOpen(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5A);
  const std::array<std::uint8_t, 12> iv{};
  // The sealed bytes are the ciphertext followed by its tag, which is why the tag is read at
  // offset kPayload below.
  const auto sealed = crypto::aesGcmSeal(kKey, iv, payload);
  std::vector<std::uint8_t> out(kPayload);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), kKey.data(), nullptr, nullptr);
  for (auto _ : state) {
    int n = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr);
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(kPayload));
    // The expected tag has to be set before the final call, which compares it. The control call
    // takes a non-const pointer, hence the cast.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<std::uint8_t*>(sealed.data() + kPayload));
    // Anything but 1 means the tag did not match, and the benchmark is then reported as an error
    // instead of a time.
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_SecureSessionOpen(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload - 1, 0x5A);
  // Records sealed in advance for as many rounds as the benchmark may run, opened in order.
  SecureSession sender(kKey, kKey, "000 000");
  std::vector<ByteBuffer> records;
  for (int i = 0; i < 64; ++i) records.push_back(sender.seal(2, payload));
  std::size_t next = 0;
  // Held by pointer so that it can be replaced when the records run out.
  auto receiver = std::make_unique<SecureSession>(kKey, kKey, "000 000");
  for (auto _ : state) {
    // After 64 rounds the records are used up. A new receiver starts again at the first one, so
    // round 65 opens records[0], and building it is kept out of the measured time.
    if (next == records.size()) {
      state.PauseTiming();
      receiver = std::make_unique<SecureSession>(kKey, kKey, "000 000");
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(receiver->open(records[next++]).payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_MakeVerifier(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Unattended::makeVerifier("correct horse battery"));
}

BENCHMARK(BM_RawAesGcmSeal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecureSessionSeal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecureSessionSealIntoKeptBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAesGcmOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecureSessionOpen)->Unit(benchmark::kMicrosecond);
// Three fixed rounds, in place of the count the library would choose, keep this slow step short.
BENCHMARK(BM_MakeVerifier)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
