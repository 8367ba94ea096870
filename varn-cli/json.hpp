#pragma once
// The program's own JSON text writer: every machine document is built in one pass by appending
// fixed key fragments and values to one buffer. Every byte is contract, so nothing here may
// change how a value is spelled.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varn::cli {

constexpr int kContract = 14;

// Appends the text quoted, escaping only the double quote, the backslash and U+0000..U+001F.
// Bytes that are not UTF-8 are written as U+FFFD.
void write_json_string(std::string_view text, std::string& out);

// The text quoted as write_json_string writes it, or null when absent.
void write_json_opt_string(const std::optional<std::string>& text, std::string& out);
// The number, or null when absent.
void write_json_opt_u64(const std::optional<std::uint64_t>& value, std::string& out);

// A 32-byte value as a 64-digit lower-case hex string, or null when absent.
void write_json_opt_hex32(const std::optional<std::array<std::uint8_t, 32>>& value,
                          std::string& out);
void write_json_hex32(std::span<const std::uint8_t, 32> value, std::string& out);
void write_json_hex(std::span<const std::uint8_t> value, std::string& out);

// The elements only, comma-separated: the caller writes the brackets.
void write_json_hex32_list(std::span<const std::array<std::uint8_t, 32>> values,
                           std::string& out);

void write_json_u64(std::uint64_t value, std::string& out);
void write_json_bool(bool value, std::string& out);

// Starts a document: `{"contract":14`. The caller appends members and the closing brace.
std::string json_document_start();

}  // namespace varn::cli
