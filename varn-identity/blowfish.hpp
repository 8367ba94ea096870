#pragma once
// Blowfish, with the expensive key schedule ("eksblowfish") steps that bcrypt-pbkdf drives. Only
// the OpenSSH private-key format uses it here; no other part of the system encrypts with it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varn::identity::blowfish {

using ByteView = std::span<const std::uint8_t>;

// The cipher's whole key-dependent state. It is derived from passphrases, so it is wiped when
// dropped.
struct State {
  std::array<std::uint32_t, 18> p;
  std::array<std::array<std::uint32_t, 256>, 4> s;

  // The initial state: the digits of pi.
  State();
  State(const State&) = default;
  State& operator=(const State&) = default;
  ~State();
};

// Encrypts one 64-bit block given as its two big-endian halves.
void encipher(const State& state, std::uint32_t& left, std::uint32_t& right);

// The next 32 bits of the data read big-endian as an endless cycle, from position `at`.
std::uint32_t stream_to_word(ByteView data, std::size_t& at);

// The standard Blowfish key schedule on the current state: the key is folded into the P-array,
// then every P and S entry is replaced by successive encryptions of an all-zero block.
void expand0(State& state, ByteView key);

// The salted key schedule: as expand0, but each block is first mixed with the next 64 bits of the
// salt. Neither the key nor the salt may be empty.
void expand(State& state, ByteView salt, ByteView key);

// A ready cipher under a key of 1 to 56 bytes (the standard schedule on the initial state).
State keyed(ByteView key);

}  // namespace varn::identity::blowfish
