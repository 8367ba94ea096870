#pragma once
// Bytes that values read from them keep alive: a buffer, or a mapped file, held by a shared
// owner, so a deferred manifest that points into a graph file outlives the read that made it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "varn-codec/wire.hpp"

namespace varn::codec {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no shared bytes"
  // A buffer read into memory.
  SharedBytes(std::shared_ptr<const Bytes> buffer)  // NOLINT(google-explicit-constructor)
      : view_(buffer ? ByteView(*buffer) : ByteView()), owner_(std::move(buffer)) {}
  // Bytes some other owner holds (a mapping): they stay valid while the owner lives.
  SharedBytes(std::shared_ptr<const void> owner, ByteView view)
      : view_(view), owner_(std::move(owner)) {}

  explicit operator bool() const { return owner_ != nullptr; }
  ByteView view() const { return view_; }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }

 private:
  ByteView view_;
  std::shared_ptr<const void> owner_;
};

}  // namespace varn::codec
