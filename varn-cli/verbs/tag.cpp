// `varn tag` lists landmarks; `varn tag <name> [<selector>] [-m <message>]` records one over a
// change; `varn tag --retire <name> [-m <reason>]` (also -d, --delete) records a retirement beside
// it. Nothing is ever deleted.

#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/attestation_listing.hpp"
#include "varn-work/attest/buoy.hpp"
#include "varn-work/attest/landmarks.hpp"
#include "varn-work/attest/record_path.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

struct TagList {};
// The selector is filled in by the parser, with HEAD when none was typed, so it needs no fallback
// later. An absent message means no note is recorded.
struct TagRecord {
  std::string name;
  std::string selector;
  std::optional<std::string> message;
};
// There is no selector here, because the change to retire on is found by resolving the name.
struct TagRetire {
  std::string name;
  std::optional<std::string> reason;
};
using TagAction = std::variant<TagList, TagRecord, TagRetire>;

// Only the first four bytes are shown, so two different ids can print alike. Use it for display;
// records are made with the full id.
std::string tag_short_hex(const codec::Oid& id) {
  return format_hex(std::span(id.data(), 4));
}

// Turns the arguments into one action without touching a repository. The order of the branches
// matters: output flags are judged first, then retirement, then a name, and what is left is the
// listing.
std::expected<TagAction, CliError> parse_tag_args(const VerbArgs& args) {
  const bool retire = args.has_flag("--retire") || args.has_flag("-d") || args.has_flag("--delete");
  auto message = args.checked_message_value();
  if (!message) return std::unexpected(std::move(message.error()));
  const std::vector<std::string> words = args.positionals();
  if (args.has_flag("--porcelain") || args.has_flag("--json")) {
    // The output flags fit the bare listing alone, so `varn tag v1 --json` is refused rather than
    // recorded. With no name and no retirement, control falls through to the message check below.
    if (retire || !words.empty()) {
      return std::unexpected(cli_error(
          "--porcelain/--json describe the listing — run a bare `varn tag` for it", "error"));
    }
  } else if (retire) {
    if (words.empty()) {
      return std::unexpected(cli_error(
          "usage: varn tag --retire <name> [-m <reason>]  (-d/--delete are aliases)", "error"));
    }
    return TagRetire{words[0], std::move(*message)};
  } else if (!words.empty()) {
    // `varn tag v1` gives name "v1" and selector "HEAD"; `varn tag v1 abc` gives "v1" and "abc".
    return TagRecord{words[0], words.size() > 1 ? words[1] : std::string("HEAD"),
                     std::move(*message)};
  }
  // Reached only with no name and no retirement, so a message here has nothing to attach to. The
  // test is whether one was given, not what it says.
  if (*message) {
    return std::unexpected(
        cli_error("-m gives a landmark its message — name the landmark too: `varn tag <name> "
                  "[<selector>] -m <message>`",
                  "error"));
  }
  return TagList{};
}

// Shared by recording and retiring, so both refuse a bad name in the same words. The name is
// echoed through cage_echo because it may contain the very control character being refused.
CliError unusable_name_error(std::string_view name) {
  return cli_error(fmt::format("'{}' is not a usable landmark name — a name must be non-empty and "
                               "must not contain U+0001, which is reserved for the landmark "
                               "records `varn tag` writes",
                               cage_echo(name)),
                   "error");
}

// Checks the name before resolving the selector, so a bad name is reported first and nothing is
// written for it.
VerbResult record_landmark(Workspace& workspace, const TagRecord& request) {
  if (!usable_landmark_name(request.name)) {
    return std::unexpected(unusable_name_error(request.name));
  }
  auto subject = resolve_attestation_subject(workspace, request.selector);
  if (!subject) return std::unexpected(std::move(subject.error()));
  // The name and its optional note go to record_attestations in one call, on the same subject. The
  // note repeats the name, which ties it to this landmark when the change carries several.
  std::vector<RecordRole> roles = {PlainRole{request.name}};
  if (request.message) roles.push_back(LandmarkNoteRole{request.name, *request.message});
  if (auto recorded = record_attestations(workspace, *subject, roles); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  std::string out = fmt::format("landmark \"{}\" at {}\n", cage_received_text(request.name),
                                tag_short_hex(*subject));
  if (request.message) out += fmt::format("  \"{}\"\n", cage_received_text(*request.message));
  return text_outcome(std::move(out));
}

// Records a retirement on the one change the name resolves to. It needs a single answer: an
// unknown name and a name on several concurrent changes are both refused before anything is
// written.
VerbResult retire_landmark(Workspace& workspace, const TagRetire& request) {
  if (!usable_landmark_name(request.name)) {
    return std::unexpected(unusable_name_error(request.name));
  }
  const std::string shown = cage_received_text(request.name);
  const BuoyResolution resolution = resolve_buoy(workspace, request.name).resolution;
  if (resolution.kind == BuoyResolution::Kind::kNone) {
    return std::unexpected(cli_error(
        fmt::format("no landmark \"{}\" resolves here — `varn tag` lists what does", shown),
        "error"));
  }
  if (resolution.kind == BuoyResolution::Kind::kAmbiguous) {
    // Each candidate's short id goes into the error, so a landmark on two changes is reported with
    // a count of 2 and both ids to choose between.
    std::vector<std::string> ids;
    for (const AttestedVersion& candidate : resolution.candidates)
      ids.push_back(tag_short_hex(candidate.version));
    return std::unexpected(cli_error(
        fmt::format("landmark \"{}\" is attested on {} concurrent changes ({}) — a retirement "
                    "names one change, so settle the landmark first (attest one of them) or "
                    "retire nothing",
                    shown, ids.size(), fmt::join(ids, ", ")),
        "error"));
  }
  // The empty and ambiguous cases have returned above, so the first candidate is taken as the
  // answer. A new resolution kind would need its own branch before this line, since front() on an
  // empty list is undefined.
  const codec::Oid subject = resolution.candidates.front().version;
  if (auto recorded = record_attestations(workspace, subject,
                                          {LandmarkRetireRole{request.name, request.reason}});
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return text_outcome(fmt::format(
      "retired landmark \"{}\" at {}\n  the attestation stands — nothing was deleted, and `varn "
      "buoy {}` still resolves it, reporting this retirement beside the answer (ADR 0025: a "
      "retirement annotates, it does not withdraw)\n",
      shown, tag_short_hex(subject), shown));
}

}  // namespace

// Arguments are parsed before the repository is opened, so a usage error is reported even outside
// one.
VerbResult run_tag(const VerbArgs& args) {
  auto action = parse_tag_args(args);
  if (!action) return std::unexpected(std::move(action.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (const auto* record = std::get_if<TagRecord>(&*action)) {
    return record_landmark(*workspace, *record);
  }
  if (const auto* retire = std::get_if<TagRetire>(&*action)) {
    return retire_landmark(*workspace, *retire);
  }
  // The listing is the one action left once the other two alternatives have been ruled out; an
  // alternative added to TagAction without its own branch would end up here.
  return std::make_unique<LandmarkListing>(list_landmarks(*workspace));
}

}  // namespace varn::cli::verbs
