#pragma once
// The `-L` value of blame: a 1-based inclusive range of lines, or a function name that picks
// the lines of its definition by a textual rule (no language is parsed). The syntax is judged
// before the repository is opened; the fit to the file only once its lines are known.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varn::work {

struct NumericLineRange {
  std::uint64_t start = 0;  // 1 <= start <= end
  std::uint64_t end = 0;
  bool operator==(const NumericLineRange&) const = default;
};

// A numeric range, or a function name (never empty).
using LineRangeSpec = std::variant<NumericLineRange, std::string>;

// The spec, or the refusal's message.
std::expected<LineRangeSpec, std::string> parse_line_range(std::string_view value);

// The half-open range [first, past) of 0-based indices into `lines`, or the refusal's message.
std::expected<std::pair<std::size_t, std::size_t>, std::string> resolve_line_range(
    const LineRangeSpec& spec, std::span<const std::string> lines);

}  // namespace varn::work
