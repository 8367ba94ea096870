// Sealing and opening throughput for Internal content of 4 KiB, 64 KiB and 4 MiB, compressible and
// incompressible, each measured against the raw work underneath it on the same bytes: zstd at
// level 6, AES-256-GCM and BLAKE3 for sealing; AES-256-GCM and zstd for opening. The raw path
// runs through the codec's own primitives with a fixed key and nonce and buffers allocated once,
// so what sealing adds on top of it (fresh randomness, the owned object, its recipients) is what
// the ratio shows.
//
// Each iteration times the codec call and the raw work back to back, alternating which goes
// first, so a busy machine slows both alike; the counter "vs_raw" is codec time over raw time.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "varn-codec/crypto.hpp"
#include "varn-codec/sealed_object.hpp"

namespace {

using varn::codec::Bytes;
using varn::codec::ByteView;
using Clock = std::chrono::steady_clock;
namespace codec = varn::codec;
namespace crypto = varn::codec::crypto;

enum class Content { Compressible, Incompressible };

// Source-like text (compresses several times over) or random bytes (does not compress at all).
Bytes make_content(std::size_t size, Content content) {
  Bytes out;
  out.reserve(size);
  if (content == Content::Incompressible) {
    out.resize(size);
    crypto::random_fill(out);
    return out;
  }
  std::uint32_t state = 12345;
  for (std::size_t line = 0; out.size() < size; ++line) {
    state = state * 1103515245u + 12345u;
    std::string text = "    let value_" + std::to_string(state % 4099) + " = compute(" +
                       std::to_string(line) + ", \"" + std::to_string(state >> 7) + "\");\n";
    out.insert(out.end(), text.begin(), text.end());
  }
  out.resize(size);
  return out;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The work a seal cannot avoid: compress, keep the frame only when shorter, encrypt the body,
// hash the nonce and ciphertext.
class RawSeal {
 public:
  explicit RawSeal(std::size_t size) : ciphertext_(size + crypto::kAeadTagSize) {
    key_.fill(0x42);
    nonce_.bytes.fill(0x24);
  }

  codec::Oid run(ByteView plaintext) {
    auto frame = codec::zstd_compress(plaintext);
    if (!frame) std::abort();
    ByteView body = frame->size() < plaintext.size() ? ByteView(*frame) : plaintext;
    std::span<std::uint8_t> out(ciphertext_.data(), body.size() + crypto::kAeadTagSize);
    if (!crypto::aes256gcm_encrypt(key_, nonce_, body, out)) std::abort();
    return crypto::blake3_parts({nonce_, out});
  }

 private:
  std::array<std::uint8_t, 32> key_;
  codec::Nonce nonce_;
  Bytes ciphertext_;
};

void BM_Seal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto content = static_cast<Content>(state.range(1));
  const Bytes plaintext = make_content(size, content);
  RawSeal raw(size);
  double sealing = 0, underneath = 0;
  bool compressed = false;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto seal = [&] {
      auto t = Clock::now();
      {
        auto sealed = codec::seal_object(plaintext, codec::Visibility::internal());
        if (!sealed) std::abort();
        compressed = sealed->object.compressed;
        benchmark::DoNotOptimize(sealed->address);
      }
      return Clock::now() - t;
    };
    auto bare = [&] {
      auto t = Clock::now();
      auto address = raw.run(plaintext);
      benchmark::DoNotOptimize(address);
      return Clock::now() - t;
    };
    Clock::duration a, b;
    if (i++ % 2 == 0) {
      a = seal();
      b = bare();
    } else {
      b = bare();
      a = seal();
    }
    sealing += seconds(a);
    underneath += seconds(b);
    state.SetIterationTime(seconds(a));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["vs_raw"] = sealing / underneath;
  state.counters["compressed"] = compressed ? 1 : 0;
}

void BM_Open(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto content = static_cast<Content>(state.range(1));
  const Bytes plaintext = make_content(size, content);
  auto sealed = codec::seal_object(plaintext, codec::Visibility::internal());
  if (!sealed) std::abort();
  const codec::SealedObject& object = sealed->object;
  codec::Keyring keyring;
  keyring.emplace(sealed->address, sealed->key);
  Bytes body(object.ciphertext.size() - crypto::kAeadTagSize);
  double opening = 0, underneath = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto open = [&] {
      auto t = Clock::now();
      {
        auto read = codec::read_sealed_object(object, sealed->address, keyring, 0);
        if (!read || read->size() != size) std::abort();
        benchmark::DoNotOptimize(read->data());
      }
      return Clock::now() - t;
    };
    auto bare = [&] {
      auto t = Clock::now();
      if (!crypto::aes256gcm_decrypt(sealed->key.span(), object.nonce, object.ciphertext, body))
        std::abort();
      if (object.compressed) {
        auto out = codec::zstd_decompress(body, size);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out->data());
      }
      benchmark::DoNotOptimize(body.data());
      return Clock::now() - t;
    };
    Clock::duration a, b;
    if (i++ % 2 == 0) {
      a = open();
      b = bare();
    } else {
      b = bare();
      a = open();
    }
    opening += seconds(a);
    underneath += seconds(b);
    state.SetIterationTime(seconds(a));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["vs_raw"] = opening / underneath;
  state.counters["compressed"] = object.compressed ? 1 : 0;
}

void sizes_and_contents(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "random"});
  for (std::int64_t size : {4 << 10, 64 << 10, 4 << 20})
    for (auto content : {Content::Compressible, Content::Incompressible})
      b->Args({size, static_cast<std::int64_t>(content)});
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Seal)->Apply(sizes_and_contents);
BENCHMARK(BM_Open)->Apply(sizes_and_contents);

}  // namespace
