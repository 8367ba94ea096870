/*
 * Stores a bundle under the first free numbered name, letting the attempt to create the file
 * decide whether a name is taken.
 */
#include "varn-identity/regrant_bundle.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "varn-identity/file_io.hpp"

namespace varn::identity {

std::expected<std::filesystem::path, std::string> write_regrant_bundle(
    const std::filesystem::path& dir, const codec::Oid& address,
    std::span<const std::uint8_t> bundle) {
  const std::string hex = codec::hex_encode(std::span(address.data(), 4));
  for (std::uint64_t n = 1;; ++n) {
    const auto path = dir / (n == 1 ? fmt::format("regrant-{}.bundle", hex)
                                    : fmt::format("regrant-{}-{}.bundle", hex, n));
    auto written = create_new_file(path, bundle, FileAccess::kOwnerOnly);
    if (written) return path;
    // Only a taken name leads to the next number; another failure, such as a missing folder, would
    // not be cured by a new name and ends the loop.
    if (written.error().code != EEXIST)
      return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().text));
  }
}

}  // namespace varn::identity
