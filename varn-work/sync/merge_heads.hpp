#pragma once
// `merge` and `converge`: the fold a pull runs after its fetch, run on the heads this position
// already holds. `converge` folds every head it can into the line; `merge` folds the one head the
// user names and leaves the others standing. Both wait while a working change is in progress,
// with the message a pull prints then, and report their rows the way a pull does.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/position/position_materialize.hpp"

namespace varn::work {

struct Workspace;

// What a merge or converge leaves to show: one verdict per path, in path order, and the text
// human mode prints.
struct HeadFoldOutcome {
  core::MergeReport verdicts;
  std::string text;
};

// What naming one head came to, before anything is said about it.
struct MergeBody {
  enum class Kind : std::uint8_t {
    kAlreadyOnHead,  // the head is the line's own: nothing merged
    kDeferred,       // a working change in progress holds the line where it is
    kMerged,
    kCaughtUp,  // a merge of the head kept already: the position and its disk were brought to it
  };
  Kind kind = Kind::kAlreadyOnHead;
  // The head the text named.
  codec::Oid head{};
  // The working change that defers the merge.
  codec::Oid working{};
  core::MergeReport verdicts;
};

// Resolves the head text and merges that head into the line, refusing a version that is no head,
// a head the fold would never merge, and a working tree holding edits no change records.
// `before_kept` sees the merge's verdicts before the merge is kept.
std::expected<MergeBody, CliError> merge_heads_body(Workspace& workspace,
                                                    std::string_view head_text,
                                                    const BeforeMergeKept& before_kept = {});

// The merge with its report and operation; a merge that leaves conflicts also leaves the stop
// that `merge --continue` and `merge --abort` act on.
std::expected<HeadFoldOutcome, CliError> merge_head(Workspace& workspace,
                                                    std::string_view head_text);

// Folds every head this position can fold into its line, retiring superseded ones; a position
// already on one line is told so and nothing is recorded.
std::expected<HeadFoldOutcome, CliError> converge_heads(Workspace& workspace);

}  // namespace varn::work
