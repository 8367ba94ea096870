#pragma once
// The files a key rotation writes its re-grant bundles into: `regrant-<hex>.bundle`, named by the
// first 4 bytes of the content address the bundle grants. Every bundle of a wave re-grants to
// this identity itself, so its recipient key would name them all alike; the address tells them
// apart and says what each one carries. Two addresses can share those 4 bytes and a folder can
// hold an earlier wave's files, so a name already taken is never overwritten: the next free
// `regrant-<hex>-2.bundle`, `-3`, ... is used instead. The bundles carry content keys in the
// clear, so only the owner may read them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "varn-codec/ids.hpp"

namespace varn::identity {

// Writes the bundle bytes to the first free name in the folder; its path, or
// "write <path>: <file error>".
std::expected<std::filesystem::path, std::string> write_regrant_bundle(
    const std::filesystem::path& dir, const codec::Oid& address,
    std::span<const std::uint8_t> bundle);

}  // namespace varn::identity
