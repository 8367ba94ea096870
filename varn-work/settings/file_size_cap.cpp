/*
 * Turns a size such as 3G into bytes and settles which cap applies to a store. The check made
 * before a value is set and the later lookup in the configuration both go through parse_file_size,
 * so they read the notation alike. Failures come back as text or CliError values.
 */
#include "varn-work/settings/file_size_cap.hpp"

#include <fmt/format.h>

#include <charconv>

#include "varn-codec/sealed_object.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// A whole number of GiB is shown as such, so 2147483648 becomes "2 GiB". Zero also divides evenly,
// hence the explicit test that sends it to byte_bound_text.
std::string file_cap_text(std::uint64_t cap) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (cap != 0 && cap % kGiB == 0) return fmt::format("{} GiB", cap / kGiB);
  return core::byte_bound_text(cap);
}

std::string not_a_file_size_text() {
  return fmt::format(
      "is not a file size: give a count of bytes, optionally followed by K, M or G (powers of "
      "1024), of at most {} bytes",
      codec::kMaxSealedPlaintext);
}

}  // namespace

std::optional<std::string> file_size_setting_refusal(std::string_view value) {
  const std::optional<std::uint64_t> size = parse_file_size(value);
  if (!size) {
    return fmt::format("{} = \"{}\" {}", kMaxFileSizeKey, cage_control_chars(value),
                       not_a_file_size_text());
  }
  // Zero parses as a size, so it needs its own refusal after the parse.
  if (*size == 0) {
    return fmt::format(
        "{} = \"{}\" must be at least 1: a cap of 0 bytes would refuse every file that is not "
        "empty",
        kMaxFileSizeKey, cage_control_chars(value));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_file_size(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  // For an unsigned target from_chars takes no minus sign or leading space and reports overflow,
  // so "-1" and " 2G" stop here.
  if (error != std::errc() || rest == text.data()) return std::nullopt;
  const std::string_view unit(rest, static_cast<std::size_t>(end - rest));
  unsigned shift = 0;
  if (unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // Compared before shifting, because the shift can drop high bits: 18014398509481984K is 2^54
  // shifted by 10, which would wrap to 0 and pass. For G the limit shifts down to 3, so 3G fits
  // and 4G does not.
  if (value > (codec::kMaxSealedPlaintext >> shift)) return std::nullopt;
  value <<= shift;
  if (value > codec::kMaxSealedPlaintext) return std::nullopt;
  return value;
}

std::expected<std::uint64_t, CliError> max_file_size(const std::filesystem::path& store_dir) {
  auto config = load_repo_config(store_dir);
  if (!config) return std::unexpected(cli_error(std::move(config.error())));
  const auto found = config_lookup(*config, kMaxFileSizeKey);
  if (!found) return kDefaultMaxFileSize;
  if (auto size = parse_file_size(found->value)) return *size;
  return std::unexpected(
      cli_error(fmt::format("{} = \"{}\" in the {} config {} {}", kMaxFileSizeKey, found->value,
                            scope_word(found->scope), found->path.string(), not_a_file_size_text()),
                "bad_config"));
}

// Only words the refusal; comparing size with cap is left to the caller.
CliError file_too_large(std::string_view shown, std::uint64_t size, std::uint64_t cap) {
  return cli_error(
      fmt::format("{} is {} bytes, larger than the {} a recorded file may be — nothing was "
                  "recorded. List it in `.varnignore`, or raise the cap with `varn config set "
                  "{} <bytes>` (K, M and G suffixes are read as powers of 1024)",
                  shown, size, file_cap_text(cap), kMaxFileSizeKey),
      "file_too_large");
}

}  // namespace varn::work
