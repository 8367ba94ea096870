/*
 * Decides whether timing is logged, measures instants against one base, and builds the relay's two
 * log lines. Both line builders send the method and the target through append_caged_path, while
 * the label goes in as given. The base is fixed by whichever call asks first, so an instant taken
 * earlier than that reads as 0.
 */
#include "varn-net/timing.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "varn-codec/plain_text.hpp"

namespace varn::net {

namespace {

// U+2400 plus the code for C0, U+2421 for DEL, U+FFFD for a C1 character and for each byte that
// is not part of well-formed UTF-8: a lone 0x9B is CSI to a terminal reading 8-bit controls.
void append_caged_path(std::string& out, std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    // A failed decode uses up one byte and the next byte is tried afresh, so a sequence cut after
    // two bytes leaves two replacement marks.
    const std::optional<codec::Utf8Decoded> scalar = codec::decode_utf8_scalar(path, i);
    if (!scalar) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    const char32_t c = scalar->value;
    if (c < 0x20) {
      // Each C0 code has its picture at the same distance from U+2400: a newline, 0x0A, becomes
      // U+240A.
      codec::append_utf8(0x2400 + c, out);
    } else if (c == 0x7F) {
      out += "\u2421";
    } else if (c >= 0x80 && c <= 0x9F) {
      out += "\uFFFD";
    } else {
      // The source bytes are copied as they stand, so printable text such as é keeps its encoding.
      out.append(path.substr(i, scalar->length));
    }
    i += scalar->length;
  }
}

// The method in capitals, caged like the path: it is the caller's text too.
std::string request_log_method(std::string_view method) {
  std::string upper(method);
  // Shifts only ASCII letters, whatever the locale; other bytes reach the caging step unchanged.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string out;
  append_caged_path(out, upper);
  return out;
}

}  // namespace

bool timing_switch_from(const char* value) {
  // The null test must come first: getenv gives null for an unset variable, and strcmp may not be
  // handed one.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool net_timing_enabled() {
  static const bool enabled = timing_switch_from(std::getenv("VARN_NET_TIMING"));
  return enabled;
}

TimingClock::time_point timing_base_instant() {
  static const TimingClock::time_point base = TimingClock::now();
  return base;
}

std::uint64_t timing_offset_ms(TimingClock::time_point at) {
  const auto base = timing_base_instant();
  // Without this, a negative difference would wrap to a huge number in the unsigned cast below.
  if (at <= base) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at - base).count());
}

std::string request_log_path(std::string_view target) {
  // With no '?' find returns npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size());
  append_caged_path(out, path);
  return out;
}

std::string relay_received_line(HostKind kind, std::string_view label, std::string_view method,
                                std::string_view target, std::uint64_t received_ms) {
  return fmt::format("varn-net: {} {} received {} {}; t+{}ms", host_kind_word(kind), label,
                     request_log_method(method), request_log_path(target), received_ms);
}

std::string relay_answered_line(HostKind kind, std::string_view label, std::string_view method,
                                std::string_view target, int status, TimingClock::duration elapsed,
                                std::uint64_t received_ms) {
  // Floating milliseconds keep the fraction for the one decimal: 1260 microseconds is 1.26 and
  // prints as 1.3.
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  return fmt::format("varn-net: {} {} answered {} {} with {} in {:.1f}ms; received t+{}ms",
                     host_kind_word(kind), label, request_log_method(method),
                     request_log_path(target), status, ms, received_ms);
}

}  // namespace varn::net
