/*
 * Turns a runner's settings, from a home file's text or from the environment, into one checked
 * record. Both sources hand a lookup by key to runner_settings_from, which stops at the first
 * failed check and wipes its text copy of the private key once decoding has been tried. Separate
 * helpers ask for a non-dumpable process, erase the runner variables, which must happen after they
 * are read, and parse the log mode and the time values.
 */
#include "varn-work/runner/runner_settings.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::work {

namespace {

// Overwrites a text that held a secret before its memory goes back.
void wipe_runner_text(std::string& text) {
  codec::crypto::wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

std::string missing_setting_text(std::string_view key) {
  return fmt::format(
      "the runner home has no {}: `varn runner add` writes it, and a runner cannot claim "
      "without it",
      key);
}

int runner_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The seed straight into wiped storage, so no plain copy of it is left behind.
std::optional<codec::crypto::Ed25519Seed> seed_from_hex(std::string_view text) {
  // The exact length is checked first, because the loop indexes 64 characters without further
  // bounds checks.
  if (text.size() != 64) return std::nullopt;
  codec::crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = runner_hex_digit(text[2 * i]);
    const int low = runner_hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    seed.data()[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return seed;
}

// A value that is present and not blank once trimmed.
std::optional<std::string> present_setting(const RunnerSettingLookup& lookup,
                                           std::string_view key) {
  std::optional<std::string> value = lookup(key);
  if (!value) return std::nullopt;
  // Only the test uses the trimmed text; the value is returned as written, so the caller decides
  // whether outer spaces count. The forge URL is trimmed later, the name is not.
  if (codec::trim_white_space(*value).empty()) {
    wipe_runner_text(*value);
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::expected<RunnerSettings, std::string> runner_settings_from(const RunnerSettingLookup& lookup) {
  std::optional<std::string> key = present_setting(lookup, kRunnerKeyVar);
  if (!key) return std::unexpected(missing_setting_text(kRunnerKeyVar));
  // The trimmed view points into key, so decoding has to finish before the wipe on the next line.
  // The wipe precedes the check so that a malformed key is cleared as well.
  std::optional<codec::crypto::Ed25519Seed> seed = seed_from_hex(codec::trim_white_space(*key));
  wipe_runner_text(*key);
  if (!seed)
    return std::unexpected(
        fmt::format("{} is not 64 hex digits (its value is not echoed)", kRunnerKeyVar));
  RunnerSettings settings{.forge = {},
                          .name = {},
                          .keypair = codec::IdentityKeypair::from_seed(*seed),
                          .can = JobKinds{}};

  const std::optional<std::string> pubkey = present_setting(lookup, kRunnerPubkeyVar);
  if (!pubkey) return std::unexpected(missing_setting_text(kRunnerPubkeyVar));
  // hex_encode gives lower-case digits and the comparison is exact, so an upper-case public key is
  // refused, although an upper-case private key would be decoded.
  if (codec::trim_white_space(*pubkey) != codec::hex_encode(settings.keypair.public_key))
    return std::unexpected(
        fmt::format("{} is not the key {} names: the home file was edited or mixed with another",
                    kRunnerKeyVar, kRunnerPubkeyVar));

  const std::optional<std::string> can = present_setting(lookup, kRunnerCanVar);
  if (!can) return std::unexpected(missing_setting_text(kRunnerCanVar));
  std::string_view rest = codec::trim_white_space(*can);
  // Each pass takes the text up to the next comma. `run , check` yields `run` and `check`, while
  // `check,,run` yields an empty second piece, which is refused. The first pass either adds a kind
  // or returns, so the set is not left empty.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = codec::trim_white_space(rest.substr(0, comma));
    const std::optional<StepKind> kind = parse_step_kind(piece);
    if (!kind)
      return std::unexpected(fmt::format("{} names `{}`, and a runner can do {}", kRunnerCanVar,
                                         piece, kind_choices_text()));
    settings.can = job_kinds_add(settings.can, *kind);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  const std::optional<std::string> forge = present_setting(lookup, kRunnerForgeVar);
  if (!forge) return std::unexpected(missing_setting_text(kRunnerForgeVar));
  settings.forge = std::string(codec::trim_white_space(*forge));
  std::optional<std::string> name = present_setting(lookup, kRunnerNameVar);
  if (!name) return std::unexpected(missing_setting_text(kRunnerNameVar));
  settings.name = std::move(*name);
  return settings;
}

std::expected<RunnerSettings, std::string> read_runner_home(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  const auto wipe_values = [&values] {
    for (auto& [key, value] : values) wipe_runner_text(value);
  };
  std::uint64_t number = 0;
  // The bound includes text.size(), so whatever follows the last line feed, even nothing, is one
  // more line; the position size() + 1 set below ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++number;
    while (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = codec::trim_white_space(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    // Splits at the first '=', so a value may hold others: `VARN_RUNNER_NAME =later=x` gives
    // `later=x`. The untrimmed line is used, which keeps the spaces round a value.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      wipe_values();
      return std::unexpected(fmt::format(
          "line {} of the runner home is not KEY=VALUE (the line is not echoed: it may hold the "
          "key)",
          number));
    }
    std::string& value = values[std::string(codec::trim_white_space(line.substr(0, equals)))];
    // For a repeated key this is the earlier value, which plain assignment could leave behind in
    // memory.
    wipe_runner_text(value);
    value = std::string(line.substr(equals + 1));
  }
  auto settings =
      runner_settings_from([&values](std::string_view key) -> std::optional<std::string> {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
      });
  // Runs after a refusal as well as after a success; the result holds its own strings by then.
  wipe_values();
  return settings;
}

std::expected<RunnerSettings, std::string> runner_settings_from_env() {
  return runner_settings_from([](std::string_view key) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr || !codec::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  });
}

void keep_runner_memory_private() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void wipe_runner_environment() {
  struct Held {
    std::string name;
    char* bytes;
    std::size_t size;
  };
  std::vector<Held> held;
  // The variables are collected first because unsetenv can move entries within environ, and a loop
  // that removed as it went could skip some.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (!text.starts_with("VARN_RUNNER_") || equals == std::string_view::npos) continue;
    held.push_back({std::string(text.substr(0, equals)), *entry, text.size()});
  }
  // Each variable is removed before its bytes are cleared: the cleared range covers the name too,
  // so unsetenv could no longer find it afterwards. The volatile pointer keeps the writes from
  // being dropped as unused.
  for (const Held& variable : held) {
    ::unsetenv(variable.name.c_str());
    // The bytes live in the block /proc shows as the starting environment: overwrite them there.
    volatile char* bytes = variable.bytes;
    for (std::size_t i = 0; i < variable.size; ++i) bytes[i] = '\0';
  }
}

std::optional<LogMode> parse_log_mode(std::string_view word) {
  if (word == "forge") return LogMode::kForge;
  if (word == "local") return LogMode::kLocal;
  return std::nullopt;
}

std::string_view log_mode_name(LogMode mode) {
  return mode == LogMode::kForge ? "forge" : "local";
}

std::optional<std::uint32_t> parse_runner_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value is at most 86400 before the next multiplication and a
    // long run of digits cannot overflow.
    if (value > kMaxRunnerSeconds) return std::nullopt;
  }
  // Catches `0` and `000`, which pass the digit loop.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace varn::work
