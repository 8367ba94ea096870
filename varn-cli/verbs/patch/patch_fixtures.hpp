#pragma once
// Patch texts shared by the patch reader's tests and the fuzz seeds, so both start from what the
// writer and git really emit.

#include <string>
#include <string_view>

#include "varn-cli/verbs/patch/patch_header.hpp"
#include "varn-work/render/test_fixtures.hpp"
#include "varn-work/render/unified_diff.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::cli::testing {

// The header every written sample patch carries: a version, one parent, a message with a body.
inline ChangeHeader sample_patch_header() {
  ChangeHeader header;
  header.version = oid(0xab, 0x01);
  header.parents = {oid(0x12, 0x02)};
  header.description = "Subject line\n\nbody after a blank line\n  indented\n";
  return header;
}

// The whole patch format-patch writes for `delta` under sample_patch_header().
inline std::string written_sample_patch(const Delta& delta) {
  return join_patch_text(
      write_patch_header(sample_patch_header(), patch_fidelity_summary(delta), 1, 1),
      write_unified_diff(delta));
}

// The three lines a varn patch needs before a mail it carries.
inline constexpr std::string_view kVarnPatchPreamble = "varn-patch 1 x\nversion: x\n---\n";

// A `git format-patch` mail, byte for byte as git wrote it: an added file, a pure rename, a quoted
// name without a final line feed, and names holding a blank (git writes a tab after those).
inline constexpr std::string_view kGitFormatPatchMail =
    "From 1fd82e11ba764692e9ae667c91fc817d1118c162 Mon Sep 17 00:00:00 2001\n"
    "From: A <a@b>\n"
    "Date: Mon, 14 Dec 2026 15:32:39 +0000\n"
    "Subject: [PATCH] Two words\n"
    "\n"
    "---\n"
    " added file.txt          | 1 +\n"
    " old.txt => new name.txt | 0\n"
    " \"q\\\"uote.txt\"           | 2 +-\n"
    " with blank.txt          | 1 +\n"
    " 4 files changed, 3 insertions(+), 1 deletion(-)\n"
    " create mode 100644 added file.txt\n"
    " rename old.txt => new name.txt (100%)\n"
    "\n"
    "diff --git a/added file.txt b/added file.txt\n"
    "new file mode 100644\n"
    "index 0000000..a702f6c\n"
    "--- /dev/null\n"
    "+++ b/added file.txt\t\n"
    "@@ -0,0 +1 @@\n"
    "+brand\n"
    "diff --git a/old.txt b/new name.txt\n"
    "similarity index 100%\n"
    "rename from old.txt\n"
    "rename to new name.txt\n"
    "diff --git \"a/q\\\"uote.txt\" \"b/q\\\"uote.txt\"\n"
    "index 587be6b..e25f181 100644\n"
    "--- \"a/q\\\"uote.txt\"\n"
    "+++ \"b/q\\\"uote.txt\"\n"
    "@@ -1 +1 @@\n"
    "-x\n"
    "+y\n"
    "\\ No newline at end of file\n"
    "diff --git a/with blank.txt b/with blank.txt\n"
    "index ce01362..94954ab 100644\n"
    "--- a/with blank.txt\t\n"
    "+++ b/with blank.txt\t\n"
    "@@ -1 +1,2 @@\n"
    " hello\n"
    "+world\n"
    "-- \n"
    "2.39.5\n"
    "\n";

}  // namespace varn::cli::testing
