#pragma once
// `varn show [<selector>] [--stat]`: one change whole — a header naming it, then its difference
// against its first parent (the empty tree for a root), drawn as `varn diff` draws one. It
// renders what the change records, never the disk, and writes nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/attest/notes_register.hpp"
#include "varn-work/render/diff_stat.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// What the header of one version says; format-patch builds its headers from it too.
struct ChangeHeader {
  std::optional<std::int64_t> authored_at;  // a negative time shows "—"
  std::string author;                       // empty without an author key
  std::string subject;
  std::string description;
  std::vector<codec::Oid> parents;  // recorded order
  std::vector<ChangeNote> notes;
  codec::Oid version;
  std::optional<codec::ChangeId> change;
  std::optional<codec::PublicKey> author_key;
  bool is_working = false;  // the recorded working change is this version
};

// The display name of an author key.
using AuthorNamer = std::function<std::string(const codec::PublicKey&)>;

ChangeHeader change_header_fields(const Workspace& workspace, const codec::Oid& version,
                                  const AuthorNamer& author_name);

// Aligned label lines, the notes with their text indented, and a closing empty line.
std::string render_show_header(const ChangeHeader& header);

// What `show` prints without a selector when no working change is recorded (exit status 0).
extern const std::string_view kNoRecordedWorkingChange;

// One version as `show` and `format-patch` draw it: its header (author names through the
// mailmap, read afresh) and its difference against its first parent (the empty tree for a root).
struct ShownChange {
  ChangeHeader header;
  Delta delta;
};
std::expected<ShownChange, CliError> shown_change(Workspace& workspace, const codec::Oid& version);

// The header and the body; the view is kContent or kStat.
std::expected<std::string, CliError> show_body(Workspace& workspace,
                                               const std::optional<std::string>& selector,
                                               DiffView view);

}  // namespace varn::cli
