#pragma once
// A difference as patch text: a unified diff that `git apply` and `patch(1)` accept, framed by
// sections that name every path it leaves out and by closing counts. Line text is written
// verbatim (a patch has to rebuild the file); path names in headers are quoted git-style when
// they hold characters that could end a header line.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-work/text/delta.hpp"

namespace varn::work {

struct PatchRowDisposition {
  enum class Kind : std::uint8_t { kRender, kUnchanged, kOmitted };
  Kind kind = Kind::kRender;
  std::string reason;     // unchanged and omitted rows
  std::string kind_word;  // omitted rows: missing, burned, embargoed, sealed, binary,
                          // too-large, no-line-delta
};

struct PatchFidelity {
  std::vector<std::pair<std::string, std::uint64_t>> omitted_by_kind;  // non-zero, fixed order
  std::vector<std::string> lossy;                                      // at most "crlf-normalized"
  std::uint64_t omitted = 0;
  std::uint64_t unchanged = 0;
};

PatchRowDisposition classify_patch_row(const DeltaRow& row);
PatchFidelity patch_fidelity_summary(const Delta& delta);

// The empty text for no lines; otherwise the heading, each line with a newline, a blank line.
std::string named_section(std::string_view heading, const std::vector<std::string>& lines);

std::string write_unified_diff(const Delta& delta);

}  // namespace varn::work
