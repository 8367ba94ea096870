#pragma once
// The largest file a recording seals. A file past it is refused by name rather than read: one
// stray disk image or dump would otherwise be sealed into the store and carried to every peer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"

namespace varn::work {

// The setting, read from the repository's local configuration, then the user's global one.
inline constexpr std::string_view kMaxFileSizeKey = "max-file-size";
inline constexpr std::uint64_t kDefaultMaxFileSize = std::uint64_t{2} << 30;

// A count of bytes, optionally followed by K, M or G (powers of 1024); none for anything else or
// for a size larger than one sealed object can hold.
std::optional<std::uint64_t> parse_file_size(std::string_view text);

// Why `value` cannot be set as the cap: no size, or 0, which would refuse every file. None
// when it can.
std::optional<std::string> file_size_setting_refusal(std::string_view value);

// The cap in force: the setting, else the default. A value that is no size is refused, naming
// the file it came from. `store_dir` is the repository's store directory.
std::expected<std::uint64_t, CliError> max_file_size(const std::filesystem::path& store_dir);

// The refusal of a file past the cap, naming it.
CliError file_too_large(std::string_view shown, std::uint64_t size, std::uint64_t cap);

}  // namespace varn::work
