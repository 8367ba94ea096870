/*
 * Reads two line-based ledgers through one shared line walker and renders one of them back to
 * text. The loaders read a file, convert its bytes to valid UTF-8 and parse the result; a failed
 * read yields no entries. Parsing is lenient and skips what does not fit, while writing is strict
 * and fails on a field that would not survive the round trip. Entries own copies of their fields,
 * so they outlive the parsed text.
 */
#include "varn-work/settings/ledger.hpp"

#include <fmt/format.h>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::work {

namespace {

// Calls `take` with the fields of every line holding between `least` and `least + 1` fields whose
// number field (at `number_at`) parses; other lines are skipped without a word.
template <typename Take>
void for_each_ledger_line(std::string_view text, std::size_t least, std::size_t number_at,
                          Take take) {
  // The loop relies on next_line moving pos past the line it returns; skipped lines therefore need
  // no extra step before continue.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = codec::next_line(text, pos);
    const std::vector<std::string_view> fields = codec::split_white_space(line);
    // Must come before the indexing below: number_at is less than least in both callers (2 of 3, 4
    // of 5), so a line that passes has that field.
    if (fields.size() != least && fields.size() != least + 1) continue;
    const auto number = codec::parse_plus_decimal_u64(fields[number_at]);
    if (!number) continue;
    take(fields, *number);
  }
}

// Absent and "-" both become the empty string, which is why the writer refuses a literal "-" here.
std::string ledger_optional_field(const std::vector<std::string_view>& fields, std::size_t at) {
  if (fields.size() <= at || fields[at] == "-") return {};
  return std::string(fields[at]);
}

}  // namespace

std::vector<LedgerEntry> parse_ledger(std::string_view text) {
  std::vector<LedgerEntry> entries;
  for_each_ledger_line(text, 3, 2,
                       [&](const std::vector<std::string_view>& fields, std::uint64_t number) {
                         entries.push_back({std::string(fields[0]), std::string(fields[1]), number,
                                            ledger_optional_field(fields, 3)});
                       });
  return entries;
}

std::vector<WipEntry> parse_wip_ledger(std::string_view text) {
  std::vector<WipEntry> entries;
  for_each_ledger_line(text, 5, 4,
                       [&](const std::vector<std::string_view>& fields, std::uint64_t number) {
                         entries.push_back({{std::string(fields[0]), std::string(fields[1]),
                                             std::string(fields[2]), std::string(fields[3])},
                                            number,
                                            ledger_optional_field(fields, 5)});
                       });
  return entries;
}

// Builds the text in memory and touches no file. One bad field discards the whole result,
// including entries already rendered.
std::expected<std::string, std::string> write_wip_ledger(const std::vector<WipEntry>& entries) {
  std::string out;
  for (const WipEntry& entry : entries) {
    // A field that is empty or holds white space would shift every later field when read back.
    for (const std::string& field : entry.fields) {
      // Splitting must give back exactly the field itself. "a b" splits in two, and "b\n" gives
      // one piece, "b", that differs from the original; both are refused. A "-" is allowed in
      // these four, since only the sixth field reads it as absent.
      if (field.empty() || codec::split_white_space(field) != std::vector<std::string_view>{field})
        return std::unexpected(
            fmt::format("wip ledger field '{}' is empty or holds white space", field));
    }
    if (entry.sixth == "-" ||
        (!entry.sixth.empty() &&
         codec::split_white_space(entry.sixth) != std::vector<std::string_view>{entry.sixth}))
      return std::unexpected(
          fmt::format("wip ledger field '{}' is \"-\" or holds white space", entry.sixth));
    for (const std::string& field : entry.fields) out += field + " ";
    out += std::to_string(entry.number) + " ";
    // The placeholder gives each written line six fields, and parse_wip_ledger turns it back into
    // an empty string.
    out += entry.sixth.empty() ? std::string("-") : entry.sixth;
    out += "\n";
  }
  return out;
}

std::vector<WipEntry> load_wip_ledger(const std::filesystem::path& store_dir) {
  auto bytes = core::read_with_retry(store_dir / "git-mirror" / "wip");
  if (!bytes) return {};
  // A view into bytes, not a copy, so bytes must stay alive until the conversion below is done.
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_wip_ledger(codec::utf8_lossy(raw));
}

std::vector<LedgerEntry> load_pr_map(const std::filesystem::path& store_dir) {
  auto bytes = core::read_with_retry(store_dir / "git-mirror" / "pr-map");
  if (!bytes) return {};
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_ledger(codec::utf8_lossy(raw));
}

std::optional<std::uint64_t> pr_for_change(const std::vector<LedgerEntry>& entries,
                                           std::string_view change_key) {
  // File order decides between duplicate keys: the earliest line wins and later ones are ignored.
  for (const LedgerEntry& entry : entries) {
    if (entry.key == change_key) return entry.number;
  }
  return std::nullopt;
}

}  // namespace varn::work
