// What the patch writer emits, the reader must read back to the same change: every stanza's
// hunks, applied strictly to the old content, rebuild the new content byte for byte.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varn-cli/verbs/patch/patch_fixtures.hpp"
#include "varn-cli/verbs/patch/patch_header.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/patch/patch_apply.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/patch/patch_reader.hpp"
#include "varn-work/render/test_fixtures.hpp"
#include "varn-work/render/unified_diff.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::cli {
namespace {

// One file of the sample patch. The same entry feeds the writer and supplies the expected stanza,
// so a new case needs only a new entry, with texts that agree with its class: empty old text for
// an added file, empty new text for a deleted one.
struct RoundTripFile {
  std::string path;
  std::optional<std::string> old_path;  // a rename's source
  DeltaClass cls;
  std::string old_text;
  std::string new_text;
};

TEST(PatchRoundTrip, WrittenPatchesReadBackAndRebuildTheirFiles) {
  const std::vector<RoundTripFile> files = {
      {"c.txt", std::nullopt, DeltaClass::kModified, "hello\n", "hello\nworld\n"},
      {"far.txt", std::nullopt, DeltaClass::kModified,
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n",
       "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\ntwenty\n"},
      {"no-eol.txt", std::nullopt, DeltaClass::kModified, "a\nb", "a\nc"},
      {"loses-eol.txt", std::nullopt, DeltaClass::kModified, "a\nb\n", "x\nb"},
      {"with blank.txt", std::nullopt, DeltaClass::kModified, "a\n", "b\n"},
      {"new/added.txt", std::nullopt, DeltaClass::kAdded, "", "fresh\n-- \n--\n"},
      {"gone.txt", std::nullopt, DeltaClass::kDeleted, "bye\nnow", ""},
      {"tab\there \"q\".txt", "old\"q\x01.txt", DeltaClass::kRenamedModified, "x\ny\n", "x\nz\n"},
      {"x b/y", "a b/c", DeltaClass::kRenamedModified, "1\n", "2\n"},
  };
  std::vector<DeltaRow> rows;
  for (const RoundTripFile& f : files) {
    DeltaRow row = testing::text_row(f.path, f.old_text, f.new_text, f.cls);
    // text_row is given only the new path, so a rename's source has to be added before the row is
    // moved into the delta.
    if (f.old_path) row.change.old_path = *f.old_path;
    rows.push_back(std::move(row));
  }
  const Delta delta = testing::delta_of(std::move(rows));

  const ChangeHeader header = testing::sample_patch_header();
  const std::string text = testing::written_sample_patch(delta);

  const auto record = parse_patch(text);
  // Stops the test on a parse failure, since the lines below read through `record`.
  ASSERT_TRUE(record.has_value()) << record.error().message << "\n" << text;
  EXPECT_EQ(record->version, codec::hex_encode(header.version.span()));
  EXPECT_EQ(record->parent, codec::hex_encode(header.parents[0].span()));
  // The sample message ends in a line feed that the header's line list cannot show, so it does not
  // come back; the two blanks before "indented" do, as only the fold's own blank is taken off.
  EXPECT_EQ(record->message, "Subject line\n\nbody after a blank line\n  indented");
  EXPECT_EQ(record->lossy, "none");
  for (const PatchStanza& stanza : record->stanzas) {
    ASSERT_TRUE(check_stanza_paths(stanza).has_value());
  }
  // Stanzas are matched to files by index below, so the counts must agree first, and the writer
  // must keep the order of the rows.
  ASSERT_EQ(record->stanzas.size(), files.size()) << text;

  for (std::size_t i = 0; i < files.size(); ++i) {
    const RoundTripFile& f = files[i];
    const PatchStanza& stanza = record->stanzas[i];
    SCOPED_TRACE(f.path);
    // Added and deleted are settled by class first; after that a source path alone marks a rename,
    // and what is left is a plain change.
    const StanzaKind kind = f.cls == DeltaClass::kAdded     ? StanzaKind::kAdd
                            : f.cls == DeltaClass::kDeleted ? StanzaKind::kDelete
                            : f.old_path                    ? StanzaKind::kRename
                                                            : StanzaKind::kModify;
    EXPECT_EQ(stanza.kind, kind);
    // A deleted file has no new path and an added one no old path; a plain change names the same
    // path on both sides, which value_or supplies below.
    EXPECT_EQ(stanza.new_path,
              kind == StanzaKind::kDelete ? std::nullopt : std::optional<std::string>(f.path));
    const std::optional<std::string> old_path =
        kind == StanzaKind::kAdd ? std::nullopt
                                 : std::optional<std::string>(f.old_path.value_or(f.path));
    EXPECT_EQ(stanza.old_path, old_path);
    // Starts from the old text in the table and not from anything the patch says, so a wrong hunk
    // position or context line fails here instead of being carried along.
    const auto applied = apply_hunks_strictly(split_patch_lines(f.old_text), stanza.hunks);
    ASSERT_TRUE(applied.has_value()) << applied.error() << "\n" << text;
    // The comparison covers the end of the file too: "a\nb" must become "a\nc" without gaining a
    // final line feed.
    EXPECT_EQ(join_patch_lines(*applied), f.new_text);
  }
}

// A `git format-patch` mail, byte for byte as git wrote it, behind the three lines a varn patch
// needs: git's quoted names and the tab after a name holding a blank are git's, not the path's.
TEST(PatchRoundTrip, GitFormatPatchMailBehindAVarnHeader) {
  // The preamble closes the header with its own `---`, so the mail's From, Subject and second
  // `---` come after it and must be passed over on the way to the first diff.
  const auto record = parse_patch(std::string(testing::kVarnPatchPreamble) +
                                  std::string(testing::kGitFormatPatchMail));
  ASSERT_TRUE(record.has_value()) << record.error().message;
  for (const PatchStanza& stanza : record->stanzas) {
    ASSERT_TRUE(check_stanza_paths(stanza).has_value());
  }
  // The mail carries hunks but no whole files, so `before` supplies the old content they are
  // applied to and `after` what must result. The pure rename has no hunks, so its "keep\n" is free
  // text that has to come through unchanged.
  const struct {
    StanzaKind kind;
    std::optional<std::string> old_path;
    std::optional<std::string> new_path;
    std::string before;
    std::string after;
  } expected[] = {
      {StanzaKind::kAdd, std::nullopt, "added file.txt", "", "brand\n"},
      {StanzaKind::kRename, "old.txt", "new name.txt", "keep\n", "keep\n"},
      {StanzaKind::kModify, "q\"uote.txt", "q\"uote.txt", "x\n", "y"},
      {StanzaKind::kModify, "with blank.txt", "with blank.txt", "hello\n", "hello\nworld\n"},
  };
  // The expected entries follow the order of the diffs in the mail, and the count guards the
  // indexing below.
  ASSERT_EQ(record->stanzas.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const PatchStanza& stanza = record->stanzas[i];
    SCOPED_TRACE(expected[i].after);
    EXPECT_EQ(stanza.kind, expected[i].kind);
    EXPECT_EQ(stanza.old_path, expected[i].old_path);
    // Paths are compared in plain form: the tab git puts after "with blank.txt" and the quoting
    // around q"uote.txt must both be gone.
    EXPECT_EQ(stanza.new_path, expected[i].new_path);
    const auto applied = apply_hunks_strictly(split_patch_lines(expected[i].before), stanza.hunks);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(join_patch_lines(*applied), expected[i].after);
  }
}

}  // namespace
}  // namespace varn::cli
