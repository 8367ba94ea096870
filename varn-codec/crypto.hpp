#pragma once
// The one module that calls libsodium, OpenSSL and BLAKE3.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varn::codec::crypto {

// Fills the buffer from the system's secure random source. A source that cannot deliver is a
// broken invariant: nothing may go on with predictable keys or ids.
void random_fill(std::span<std::uint8_t> out);

// Bytes that hold a secret: wiped when destroyed or overwritten.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBytes& other) const;

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// Overwrites memory in a way the compiler may not remove.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace varn::codec::crypto
