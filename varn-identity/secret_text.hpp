/*
 * Owns one secret string that can be moved but not copied; the destructor and move assignment both
 * wipe the text they hold.
 */
#pragma once
// Text that is a secret (a passphrase, a recovery phrase): wiped when dropped or overwritten.

#include <string>
#include <string_view>
#include <utility>

#include "varn-codec/crypto.hpp"

namespace varn::identity {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept {
    // Without this check a self-move would wipe the very text it should keep.
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.text_.clear();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  // The view borrows the text, so it must not be used after this object is changed, moved from or
  // destroyed.
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const SecretText& other) const {
    // Plain string comparison may stop at the first difference and so show by its timing how much
    // matched.
    return codec::crypto::constant_time_equal(bytes(), other.bytes());
  }

 private:
  codec::crypto::ByteView bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  void wipe() {
    codec::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()));
  }
  std::string text_;
};

}  // namespace varn::identity
