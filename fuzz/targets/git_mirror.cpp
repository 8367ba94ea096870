// The git mirror's bookkeeping under `.varn/git-mirror/`, read through the store loaders: the
// first byte picks the file (low bit clear: bit 1 clear `marks`, set `state`; low bit set: bit 1
// clear `pr-map`, set `wip`), the rest is its bytes.
//   - `marks` ("<commit> <version> <origin>" lines): the loader gives what the parser gives for
//     the file read as text, or nothing when it refuses; every version's commit is one word, and
//     the marks written back by the writer read back to both maps whole.
//   - `state` ("git-main <commit>" and "varn-head <version>" lines): a refusal names its line;
//     what is read, written back, reads back the same, in lower case.
//   - `pr-map` (a ledger): the loader gives what the parser gives; the entries written back one
//     line each read back to the same entries, and a change's lookup finds its first entry.
//   - `wip` (a ledger of six-field lines): the loader gives what the parser gives; every entry's
//     fields are single words, and the writer's text reads back to the same entries.

#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/git_mirror/marks.hpp"
#include "varn-core/git_mirror/state.hpp"
#include "varn-work/settings/ledger.hpp"
#include "varn-work/sync/git_mirror_state.hpp"

using namespace varn;

namespace {

void mirror_check_marks(const std::filesystem::path& store_dir, std::string_view bytes) {
  const auto loaded = work::load_mirror_marks(store_dir);
  const auto parsed = work::parse_mirror_marks(codec::utf8_lossy(bytes));
  VARN_FUZZ_EXPECT(loaded.has_value() == parsed.has_value());
  if (!parsed) {
    VARN_FUZZ_EXPECT(parsed.error().starts_with("marks line "));
    return;
  }
  VARN_FUZZ_EXPECT(*loaded == *parsed);
  for (const auto& [version, mark] : parsed->by_version) {
    VARN_FUZZ_EXPECT(!mark.first.empty());
    VARN_FUZZ_EXPECT(codec::split_white_space(mark.first).size() == 1);
    VARN_FUZZ_EXPECT(work::mirror_commit_field(*parsed, version) == mark.first);
    VARN_FUZZ_EXPECT(parsed->by_sha.contains(mark.first));
  }
  for (const auto& [commit, mark] : parsed->by_sha)
    VARN_FUZZ_EXPECT(parsed->by_version.contains(mark.first));

  const std::string written = core::format_mirror_marks(*parsed);
  const auto again = work::parse_mirror_marks(written);
  VARN_FUZZ_EXPECT(again.has_value());
  VARN_FUZZ_EXPECT(again == parsed);
  VARN_FUZZ_EXPECT(core::format_mirror_marks(*again) == written);
}

void mirror_check_state(const std::filesystem::path& dir, std::string_view bytes) {
  const auto parsed = core::parse_mirror_state(codec::utf8_lossy(bytes));
  VARN_FUZZ_EXPECT(core::parse_mirror_state(core::read_text_or_empty(dir / "state")) == parsed);
  if (!parsed) {
    VARN_FUZZ_EXPECT(parsed.error().starts_with("state line "));
    return;
  }
  if (parsed->git_main) VARN_FUZZ_EXPECT(!parsed->git_main->empty());
  const std::string written = core::format_mirror_state(*parsed);
  VARN_FUZZ_EXPECT(core::parse_mirror_state(written) == parsed);
}

std::string ledger_text(const std::vector<work::LedgerEntry>& entries) {
  std::string out;
  for (const work::LedgerEntry& entry : entries) {
    out += entry.key + " " + entry.second + " " + std::to_string(entry.number);
    if (!entry.fourth.empty()) out += " " + entry.fourth;
    out += "\n";
  }
  return out;
}

void mirror_check_pr_map(const std::filesystem::path& store_dir, std::string_view bytes) {
  const auto loaded = work::load_pr_map(store_dir);
  const auto parsed = work::parse_ledger(codec::utf8_lossy(bytes));
  VARN_FUZZ_EXPECT(loaded == parsed);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const work::LedgerEntry& entry = parsed[i];
    VARN_FUZZ_EXPECT(!entry.key.empty() && !entry.second.empty() && entry.fourth != "-");
    // Each lookup walks the list: a few are enough.
    if (i < 16) {
      std::size_t first = 0;
      while (parsed[first].key != entry.key) ++first;
      VARN_FUZZ_EXPECT(work::pr_for_change(parsed, entry.key) == parsed[first].number);
    }
  }
  VARN_FUZZ_EXPECT(work::parse_ledger(ledger_text(parsed)) == parsed);
}

void mirror_check_wip(const std::filesystem::path& store_dir, std::string_view bytes) {
  const auto loaded = work::load_wip_ledger(store_dir);
  const auto parsed = work::parse_wip_ledger(codec::utf8_lossy(bytes));
  VARN_FUZZ_EXPECT(loaded == parsed);
  for (const work::WipEntry& entry : parsed) {
    for (const std::string& field : entry.fields)
      VARN_FUZZ_EXPECT(codec::split_white_space(field).size() == 1);
    VARN_FUZZ_EXPECT(entry.sixth != "-");
  }
  const auto text = work::write_wip_ledger(parsed);
  VARN_FUZZ_EXPECT(text.has_value());
  if (text) VARN_FUZZ_EXPECT(work::parse_wip_ledger(*text) == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool low = (data[0] & 1) != 0;
  const bool high = (data[0] & 2) != 0;
  const bool marks = !low && !high;
  const bool state = !low && high;
  const bool wip = low && high;
  const core::StoreLayout layout = fuzz::fresh_store();
  const std::filesystem::path dir = core::git_mirror_path(layout);
  fuzz::put_file(dir / (marks   ? "marks"
                        : state ? "state"
                        : wip   ? "wip"
                                : "pr-map"),
                 data + 1, size - 1);
  const std::string_view bytes = fuzz::text_input(data + 1, size - 1);
  if (marks) {
    mirror_check_marks(layout.store_dir, bytes);
  } else if (state) {
    mirror_check_state(dir, bytes);
  } else if (wip) {
    mirror_check_wip(layout.store_dir, bytes);
  } else {
    mirror_check_pr_map(layout.store_dir, bytes);
  }
  return 0;
}
