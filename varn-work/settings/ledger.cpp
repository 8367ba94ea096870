#include "varn-work/settings/ledger.hpp"

#include <cctype>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::work {

namespace {

std::vector<std::string_view> ledger_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<LedgerEntry> parse_ledger(std::string_view text) {
  std::vector<LedgerEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> fields = ledger_fields(line);
    if (fields.size() != 3 && fields.size() != 4) continue;
    const auto number = codec::parse_plus_decimal_u64(fields[2]);
    if (!number) continue;
    LedgerEntry entry{std::string(fields[0]), std::string(fields[1]), *number, {}};
    if (fields.size() == 4 && fields[3] != "-") entry.fourth = std::string(fields[3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<LedgerEntry> load_pr_map(const std::filesystem::path& store_dir) {
  auto bytes = core::read_with_retry(store_dir / "git-mirror" / "pr-map");
  if (!bytes) return {};
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_ledger(codec::utf8_lossy(raw));
}

std::optional<std::uint64_t> pr_for_change(const std::vector<LedgerEntry>& entries,
                                           std::string_view change_key) {
  for (const LedgerEntry& entry : entries) {
    if (entry.key == change_key) return entry.number;
  }
  return std::nullopt;
}

}  // namespace varn::work
