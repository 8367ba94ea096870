// The telemetry spool's `last-open` record, written into a scratch configuration folder and read
// by the spool's own loader: it loads exactly when it is UTF-8 text, and then as its bytes. Its
// buckets are two labels of the tables or the defaults; buckets that are not the defaults, written
// back as the opener writes them, read as themselves. The same text taken as a verb log makes a
// report whose JSON form is a valid document counting every non-blank line, and whose TSV rows
// each hold two or three fields.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-cli/telemetry.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-work/telemetry/spool.hpp"

using namespace varn;

namespace {

// The spool under the scratch directory, set once per process.
const std::filesystem::path& telemetry_fuzz_spool() {
  static const std::filesystem::path spool = [] {
    const std::filesystem::path base = varn::fuzz::scratch_dir() / "xdg";
    ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    std::filesystem::create_directories(base / "varn" / "telemetry");
    return base / "varn" / "telemetry";
  }();
  return spool;
}

void telemetry_check_buckets(std::string_view text) {
  const work::OpenBuckets buckets = work::parse_last_open(text);
  const work::OpenBuckets defaults;
  if (buckets.changes == defaults.changes && buckets.repo_open == defaults.repo_open) return;
  const std::string written =
      std::string(buckets.changes) + " " + std::string(buckets.repo_open) + "\n";
  const work::OpenBuckets again = work::parse_last_open(written);
  VARN_FUZZ_EXPECT(again.changes == buckets.changes && again.repo_open == buckets.repo_open);
}

void telemetry_check_report(std::string_view text) {
  const cli::TelemetryReport report = cli::build_report({}, text, text);
  const std::string json = cli::report_json(report);
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  VARN_FUZZ_EXPECT(!parsed.is_discarded() && parsed["verbs"].is_object());
  std::uint64_t counted = 0;
  for (const auto& [word, count] : report.verbs) counted += count;
  std::uint64_t lines = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!codec::trim_white_space(codec::next_line(text, pos)).empty()) ++lines;
  }
  VARN_FUZZ_EXPECT(counted == lines);
  const std::string tsv = cli::report_tsv(report);
  std::size_t start = 0;
  while (start < tsv.size()) {
    const std::size_t end = tsv.find('\n', start);
    VARN_FUZZ_EXPECT(end != std::string::npos);
    const std::string_view row(tsv.data() + start, end - start);
    const auto tabs = static_cast<std::size_t>(std::count(row.begin(), row.end(), '\t'));
    VARN_FUZZ_EXPECT(tabs == 1 || (tabs == 2 && row.starts_with("verb\t")));
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  const std::filesystem::path& spool = telemetry_fuzz_spool();
  (void)varn::fuzz::scratch_file("xdg/varn/telemetry/last-open", text);
  const auto loaded = work::load_last_open();
  VARN_FUZZ_EXPECT(loaded.has_value() == codec::is_valid_utf8(text));
  if (loaded) VARN_FUZZ_EXPECT(*loaded == text);
  (void)spool;
  telemetry_check_buckets(text);
  telemetry_check_report(text);
  return 0;
}
