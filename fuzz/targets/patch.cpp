// `varn-patch` files, read as apply-patch reads them: from a file (bounded, UTF-8), the marker
// line, the header rows, then the stanzas and their hunks.
//
// Of what reads: every hunk holds at least the lines its header declares, and stops at the line
// that completes them; every path the checks accept
// stays inside the tree it is joined to; each stanza's hunks apply strictly to the text they
// describe (filler lines where they skip) and give the lines they describe; an added file's
// hunks build that text. That text pair then goes through the writer (format-patch's header and
// diff) and the reader again, and the hunks read back rebuild the new text from the old one
// byte for byte, as the message does its row.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/targets/text_support.hpp"
#include "varn-cli/verbs/patch/patch_header.hpp"
#include "varn-work/patch/patch_apply.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/patch/patch_reader.hpp"
#include "varn-work/render/test_fixtures.hpp"
#include "varn-work/render/unified_diff.hpp"
#include "varn-work/text/delta.hpp"

using namespace varn;
using work::HunkLineKind;

namespace {

// Filler runs longer than this are not built: a hunk may claim any line number.
constexpr std::uint64_t kPatchFillerLimit = 256;
// Only texts this small go through the writer, whose line diff is quadratic.
constexpr std::size_t kPatchRewriteLimit = 4096;

// The old text the hunks describe and the lines applying them must give.
struct PatchDescribed {
  work::PatchLineText base;
  std::vector<std::string> expected;
};

std::optional<PatchDescribed> patch_described(const work::PatchStanza& stanza) {
  PatchDescribed out;
  std::uint64_t pos = 0;
  bool last_old_marked = false;
  for (const work::PatchHunk& hunk : stanza.hunks) {
    if (hunk.old_count != 0 && hunk.old_start == 0) return std::nullopt;
    const std::uint64_t anchor = hunk.old_count != 0 ? hunk.old_start - 1 : hunk.old_start;
    if (anchor < pos || anchor - pos > kPatchFillerLimit) return std::nullopt;
    for (; pos < anchor; ++pos) {
      std::string filler = "filler " + std::to_string(pos + 1);
      out.base.lines.push_back(filler);
      out.expected.push_back(std::move(filler));
      last_old_marked = false;
    }
    for (const work::HunkLine& line : hunk.lines) {
      if (line.kind != HunkLineKind::kAdded) {
        out.base.lines.push_back(line.text);
        last_old_marked = line.no_newline_at_end;
        ++pos;
      }
      if (line.kind != HunkLineKind::kRemoved) out.expected.push_back(line.text);
    }
  }
  out.base.ends_with_newline = !last_old_marked;
  return out;
}

void patch_check_path(const std::string& path) {
  auto checked = work::check_patch_path(path);
  if (!checked) {
    VARN_FUZZ_EXPECT(!checked.error().message.empty());
    return;
  }
  const std::filesystem::path root = "/fuzz/root";
  const std::filesystem::path joined = (root / *checked).lexically_normal();
  const auto rel = joined.lexically_relative(root);
  VARN_FUZZ_EXPECT(!checked->is_absolute() && !rel.empty() && *rel.begin() != "..");
  for (const auto& part : *checked)
    VARN_FUZZ_EXPECT(part != ".." && part != "." && part != ".varn");
}

// The pair of texts through format-patch's writer and apply-patch's reader.
void patch_check_rewrite(const std::string& path, const std::optional<std::string>& old_path,
                         const std::string& old_text, const std::string& new_text,
                         const std::string& message) {
  if (old_text == new_text || work::holds_crlf_pair(old_text) || work::holds_crlf_pair(new_text)) {
    return;
  }
  work::DeltaRow row = work::testing::text_row(
      path, old_text, new_text,
      old_path ? work::DeltaClass::kRenamedModified : work::DeltaClass::kModified);
  if (old_path) row.change.old_path = *old_path;
  if (work::classify_patch_row(row).kind != work::PatchRowDisposition::Kind::kRender) return;
  const work::Delta delta = work::testing::delta_of({std::move(row)});

  cli::ChangeHeader header;
  header.version = work::testing::oid(0xab, 0x01);
  header.parents = {work::testing::oid(0x12, 0x02)};
  header.description = message;
  const std::string text = cli::join_patch_text(
      cli::write_patch_header(header, work::patch_fidelity_summary(delta), 1, 1),
      work::write_unified_diff(delta));
  auto record = work::parse_patch(text);
  VARN_FUZZ_EXPECT(record.has_value());
  VARN_FUZZ_EXPECT(record->stanzas.size() == 1);
  const work::PatchStanza& stanza = record->stanzas.front();
  VARN_FUZZ_EXPECT(stanza.new_path == path);
  VARN_FUZZ_EXPECT(stanza.old_path == old_path.value_or(path));
  auto applied = work::apply_hunks_strictly(work::split_patch_lines(old_text), stanza.hunks);
  VARN_FUZZ_EXPECT(applied.has_value() && work::join_patch_lines(*applied) == new_text);
  // One final line feed starts no further line of the folded message.
  std::string_view unfolded = message;
  if (unfolded.ends_with('\n')) unfolded.remove_suffix(1);
  VARN_FUZZ_EXPECT(record->message == unfolded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varn::fuzz::text_input(data, size);
  auto text = work::read_patch_file(varn::fuzz::scratch_file("in.patch", input), "in.patch");
  if (!text) {
    VARN_FUZZ_EXPECT(!text.error().message.empty());
    return 0;
  }
  auto record = work::parse_patch(*text);
  if (!record) {
    VARN_FUZZ_EXPECT(!record.error().message.empty());
    return 0;
  }
  // The writer writes no message "none" (that word stands for an empty one) and drops a carriage
  // return at a line's end; other messages go through it unchanged.
  const std::string message =
      record->message.find('\r') == std::string::npos && record->message != "none"
          ? record->message
          : std::string("subject\n\nbody");

  for (std::size_t i = 0; i < record->stanzas.size(); ++i) {
    const work::PatchStanza& stanza = record->stanzas[i];
    if (stanza.old_path) patch_check_path(*stanza.old_path);
    if (stanza.new_path) patch_check_path(*stanza.new_path);
    // Body lines are read until both declared counts are reached, so one side may hold more
    // than its count, and the last line is the one that reached the second count.
    for (const work::PatchHunk& hunk : stanza.hunks) {
      std::uint64_t old_lines = 0;
      std::uint64_t new_lines = 0;
      for (const work::HunkLine& line : hunk.lines) {
        if (line.kind != HunkLineKind::kAdded) ++old_lines;
        if (line.kind != HunkLineKind::kRemoved) ++new_lines;
      }
      VARN_FUZZ_EXPECT(old_lines >= hunk.old_count && new_lines >= hunk.new_count);
      if (hunk.lines.empty()) {
        VARN_FUZZ_EXPECT(hunk.old_count == 0 && hunk.new_count == 0);
      } else {
        const HunkLineKind last = hunk.lines.back().kind;
        const std::uint64_t old_before = old_lines - (last != HunkLineKind::kAdded ? 1 : 0);
        const std::uint64_t new_before = new_lines - (last != HunkLineKind::kRemoved ? 1 : 0);
        VARN_FUZZ_EXPECT(old_before < hunk.old_count || new_before < hunk.new_count);
      }
    }

    const auto described = patch_described(stanza);
    if (!described) continue;
    auto applied = work::apply_hunks_strictly(described->base, stanza.hunks);
    VARN_FUZZ_EXPECT(applied.has_value());
    VARN_FUZZ_EXPECT(applied->lines == described->expected);
    const std::string old_text = work::join_patch_lines(described->base);
    const std::string new_text = work::join_patch_lines(*applied);
    if (stanza.kind == work::StanzaKind::kAdd && described->base.lines.empty()) {
      auto added = work::plan_added_file(std::nullopt, stanza.hunks);
      VARN_FUZZ_EXPECT(added.has_value() && *added == new_text);
    }

    if (i >= 4 || old_text.size() + new_text.size() > kPatchRewriteLimit) continue;
    const bool paths_usable =
        stanza.new_path && work::check_patch_path(*stanza.new_path).has_value() &&
        (stanza.kind != work::StanzaKind::kRename ||
         (stanza.old_path && work::check_patch_path(*stanza.old_path).has_value() &&
          *stanza.old_path != *stanza.new_path));
    if (paths_usable) {
      patch_check_rewrite(*stanza.new_path,
                          stanza.kind == work::StanzaKind::kRename ? stanza.old_path : std::nullopt,
                          old_text, new_text, message);
    } else {
      patch_check_rewrite("file.txt", std::nullopt, old_text, new_text, message);
    }
  }
  return 0;
}
