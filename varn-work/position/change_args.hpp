#pragma once
// Arguments that may be a selector (one version) or a revset (a set of versions): which reading
// applies, and the refusals that come from the combination — a revset that does not parse, one
// that names nothing where something is needed, one that names several where a verb takes one.
// Also the note, printed at most once per process, when `HEAD` inside a revset names something
// other than the selector `HEAD`.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/position/revset_seam.hpp"

namespace varn::work {

struct Workspace;

// A selector's one version, or the versions a revset names (ancestors first, possibly none).
struct ChangeAnswer {
  std::optional<codec::Oid> point;
  std::vector<codec::Oid> set;

  static ChangeAnswer of_point(const codec::Oid& version) { return {version, {}}; }
  static ChangeAnswer of_set(std::vector<codec::Oid> versions) {
    return {std::nullopt, std::move(versions)};
  }
};

// How a revset text is answered; answer_revset over a handle, or a stand-in in tests.
using RevsetReader = std::function<std::expected<RevsetAnswer, RevsetFault>(std::string_view)>;

// A selector-shaped argument is resolved as a selector (its refusal stands; it is never retried
// as a revset); anything else is read as a revset.
std::expected<ChangeAnswer, CliError> resolve_one_change(Workspace& workspace,
                                                         std::string_view argument);
std::expected<ChangeAnswer, CliError> resolve_one_change(Workspace& workspace,
                                                         std::string_view argument,
                                                         const RevsetReader& reader);

// Exactly one version; `why` says why the verb needs one (it is quoted in the refusals).
std::expected<codec::Oid, CliError> require_one_change(Workspace& workspace,
                                                       std::string_view argument,
                                                       std::string_view why);
// At least one version; `effect` says what an empty answer would do.
std::expected<std::vector<codec::Oid>, CliError> resolve_nonempty_revset(Workspace& workspace,
                                                                         std::string_view argument,
                                                                         std::string_view effect);

// The refusals of the two, over an answer already made.
std::expected<codec::Oid, CliError> single_change(ChangeAnswer answer, std::string_view argument,
                                                  std::string_view why);
std::expected<std::vector<codec::Oid>, CliError> nonempty_changes(ChangeAnswer answer,
                                                                  std::string_view argument,
                                                                  std::string_view effect);

// "bad revset '{argument}': {fault}", the argument with a caret under the fault's position
// (none for an empty expression), and the two lines of help.
std::string bad_revset_message(std::string_view argument, const RevsetFault& fault);

// The note for a revset that mentions these head counts, when its `HEAD` or `HEAD~<n>` reads
// differently from the selector of the same spelling; none when they agree or the selector
// `HEAD` refuses.
std::optional<std::string> head_reading_note(const Workspace& workspace,
                                             const std::set<std::uint32_t>& head_counts,
                                             const RevsetReader& reader);

// Writes the note to standard error unless a note was already written by this process; answers
// whether it wrote.
bool emit_note_once(std::string_view note);

}  // namespace varn::work
