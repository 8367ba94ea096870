/*
 * Returns one path's recorded bytes at one change, or an error that says why they cannot be had
 * and what would help. run_cat takes the words, cat_bytes resolves the change and reads,
 * classify_read_outcome sorts whatever is not readable into a refusal, and describe_path_object
 * puts that into words. The workspace supplies the clock, the identity name and the key state on
 * which the choice of refusal depends. Absent or unreadable content is returned as an error and
 * not as empty bytes, which would look like an empty file.
 */
#include "varn-cli/verbs/cat.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// Handed to require_one_change together with the user's selector, as the reason why a single
// change is needed.
constexpr std::string_view kCatWhy = "`varn cat` reads one path's recorded bytes at ONE change";

}  // namespace

// Each refusal kind has its own text because each calls for a different next step: wait, pull,
// switch to the primary or ask a holder. For an embargo, now must lie before reveal_at, since the
// remaining seconds are an unsigned difference that would wrap to a huge number otherwise.
std::string describe_path_object(const PathRefusal& refusal, std::string_view path,
                                 const codec::Oid& version, const std::optional<codec::Oid>& object,
                                 std::string_view identity, std::uint64_t now) {
  const std::string shown = codec::to_slash_path(path);
  const std::string at = render_detail::hex8(version.span());
  // The leading space belongs to the suffix, so the messages can place it directly after the
  // version and read correctly when there is no object to name.
  const std::string suffix =
      object ? fmt::format(" (object {})", render_detail::hex8(object->span())) : std::string();
  // There is no default label: a kind added without a case here would fall through to the sealed
  // text at the end.
  switch (refusal.kind) {
    case PathRefusal::Kind::kNotInTree:
      return fmt::format(
          "{} is not in the tree at {} — that change never recorded it. Nothing was printed: empty "
          "output here would read as an empty file rather than an absent one.",
          shown, at);
    case PathRefusal::Kind::kBurned:
      return fmt::format(
          "{0} was burned at {1}{2} — its bytes were destroyed on purpose (ADR 0038), so no key "
          "and no grant will ever open it again. `varn log --path {0}` still shows where it was.",
          shown, at, suffix);
    case PathRefusal::Kind::kStillEmbargoed:
      // Said as it is: where the key waits in this repository's escrow, the embargo is a time
      // check over a key the repository holds, not a seal it could not open.
      if (refusal.key_held) {
        return fmt::format(
            "{} is embargoed at {}{} until {} ({}) — a time check over a key this repository "
            "holds: the key waits in its escrow and is released to no one, its author included "
            "(ADR 0007), until the clock reaches that time, so no grant opens it early. "
            "It is {} seconds away on this repo's clock.",
            shown, at, suffix, refusal.reveal_at, format_utc_datetime(refusal.reveal_at),
            refusal.reveal_at - now);
      }
      // The seconds are the plain difference on the workspace clock: with now at 1000 and
      // reveal_at at 4600 the message says 3600.
      return fmt::format(
          "{} is embargoed at {}{} until {} ({}) — this position holds no key for it: the key "
          "stays where the content was sealed or granted (a lane made without "
          "`--hold-restricted` receives none), and reaches this position only once released "
          "after that time. It is {} seconds away on this repo's clock.",
          shown, at, suffix, refusal.reveal_at, format_utc_datetime(refusal.reveal_at),
          refusal.reveal_at - now);
    // This identity is already a holder, so the advice is another place to read from and not a
    // grant.
    case PathRefusal::Kind::kLaneWithheld:
      return fmt::format(
          "{0} is restricted at {2}{3} with {1} among its holders, but this lane holds no "
          "restricted keys — it was made without `--hold-restricted`, so it opens no restricted "
          "path, its holders' included. Read it in the primary, or make a lane that holds them: "
          "`varn lane new --hold-restricted`. Nothing was printed and nothing was written: "
          "ciphertext is not the file.",
          shown, identity, at, suffix);
    case PathRefusal::Kind::kMissing:
      return fmt::format(
          "{} is recorded at {}{}, but this store does not hold that object: it never arrived (a "
          "fetch cut short, or one that ran while its host was being pushed to) or it was lost "
          "here. `varn pull` takes it in from a host that holds it, and `varn verify` lists every "
          "object this store lacks. Nothing was printed: empty output here would read as an empty "
          "file.",
          shown, at, suffix);
    // These two share the holder list built below, so they leave the switch and are worded after
    // it.
    case PathRefusal::Kind::kSealed:
    case PathRefusal::Kind::kRevoked:
      break;
  }
  // Holder names come from recorded data, so the joined list, such as "a,b", passes through
  // cage_control_chars before it is shown. With no holders the text names the reading identity.
  const std::string sealed_to =
      refusal.holders.empty()
          ? std::string(identity)
          : cage_control_chars(fmt::format("{}", fmt::join(refusal.holders, ",")));
  // Asking for a grant would send the user to a holder who chose to cut this identity off, and
  // a grant of the revoked object would be refused here anyway.
  if (refusal.kind == PathRefusal::Kind::kRevoked) {
    // With no holder list at hand, the fallback name would be this very identity, which was cut
    // off: name nobody rather than the wrong reader.
    const std::string sealed =
        refusal.holders.empty() ? std::string("sealed") : fmt::format("sealed to {}", sealed_to);
    return fmt::format(
        "{0} is {3} at {1}{2} — a holder revoked this identity's key of this path "
        "(`varn maroon --hard`), so this identity holds none that opens it, and replaying an "
        "earlier grant does not bring one back. Nothing was printed and nothing was written: "
        "ciphertext is not the file.",
        shown, at, suffix, sealed);
  }
  // The path and the identity are filled into the grant command, so the user can send it to a
  // holder as it stands.
  return fmt::format(
      "{0} is sealed to {4} at {2}{3} — the content is recorded but this identity holds no live "
      "key for it (never granted, or a grant that has since expired). Ask a holder to run `varn "
      "grant {0} {1}`. Nothing was printed and nothing was written: ciphertext is not the file.",
      shown, identity, at, suffix, sealed_to);
}

// An error from resolving the change or from the read itself is passed on unchanged. Burned,
// sealed and absent contents are not such errors: they arrive as a finished read and get their
// wording from classify_read_outcome.
std::expected<codec::Bytes, CliError> cat_bytes(Workspace& workspace, std::string_view path,
                                                const std::optional<std::string>& change) {
  // Stays empty when the user named no change, and the read is then left to settle the version.
  std::optional<codec::Oid> version;
  if (change) {
    auto one = require_one_change(workspace, *change, kCatWhy);
    if (!one) return std::unexpected(std::move(one.error()));
    version = *one;
  }
  auto read = read_file_at_version(workspace, version, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return classify_read_outcome(workspace, path, std::move(*read));
}

// A key waiting in escrow counts as held although it is not released yet. That decides which
// embargo text is used: a time check over a key that is here, or a key that has still to arrive.
bool position_holds_key(const Workspace& workspace, const codec::Oid& object) {
  return workspace.engine.keyring.contains(object) || workspace.engine.escrow.contains(object);
}

// Takes the read by value so that readable bytes can be moved out without a copy. Anything else
// ends as an error built from the refusal, the version actually read and, where one is known, the
// object's address.
std::expected<codec::Bytes, CliError> classify_read_outcome(const Workspace& workspace,
                                                            std::string_view path,
                                                            RecordedRead read) {
  DeltaSide& side = read.side;
  PathRefusal refusal;
  std::optional<codec::Oid> object;
  switch (side.kind) {
    case DeltaSide::Kind::kReadable:
      return std::move(side.bytes);
    // Leaves the refusal as it was default-constructed and the object empty, so the default kind
    // of PathRefusal decides the message for an absent path.
    case DeltaSide::Kind::kAbsent:
      break;
    case DeltaSide::Kind::kBurned:
      refusal.kind = PathRefusal::Kind::kBurned;
      object = side.address;
      break;
    // Several causes look alike at this point, so the order of the tests matters: a missing object
    // first, then a running embargo, then a lane without restricted keys, and only then a revoked
    // or never granted key.
    case DeltaSide::Kind::kSealed:
      object = side.address;
      // An object that is not here cannot be opened by any key: saying it is sealed would send
      // the user to ask for a grant that changes nothing.
      workspace.engine.check_objects();
      if (!workspace.engine.objects().holds(side.address)) {
        refusal.kind = PathRefusal::Kind::kMissing;
      } else if (read.visibility && read.visibility->is_embargoed() &&
                 workspace.now < read.visibility->reveal_at()) {
        // Reached only while now is strictly before reveal_at, so the seconds left are at least 1.
        // At the exact reveal time the later branches apply.
        refusal = {PathRefusal::Kind::kStillEmbargoed, read.visibility->reveal_at(),
                   position_holds_key(workspace, side.address)};
      } else if (read.visibility && read.visibility->is_restricted() &&
                 workspace.restricted_withheld &&
                 core::holders_include(workspace.identity_name, read.visibility->holders())) {
        // Needs the identity among the holders. Someone who is not a holder would be refused in
        // the primary too, and so falls through to the sealed or revoked text.
        refusal.kind = PathRefusal::Kind::kLaneWithheld;
      } else {
        // A revocation recorded for either the object or the path is enough, and it must win over
        // plain sealed, whose advice to ask for a grant would not help.
        refusal.kind = core::key_revoked_here(workspace.engine, side.address) ||
                               core::path_key_revoked_here(workspace.engine, path)
                           ? PathRefusal::Kind::kRevoked
                           : PathRefusal::Kind::kSealed;
        // Only restricted content supplies names here. For other visibility the list stays empty
        // and the message uses its fallback.
        if (read.visibility && read.visibility->is_restricted()) {
          for (const std::string& holder : read.visibility->holders()) {
            // Keeps the first mention of each name in recorded order, so "a, b, a" becomes "a, b".
            if (std::ranges::find(refusal.holders, holder) == refusal.holders.end()) {
              refusal.holders.push_back(holder);
            }
          }
        }
      }
      break;
  }
  // Uses the version reported by the read, so the message names a concrete change even when the
  // user gave none.
  return std::unexpected(cli_error(describe_path_object(refusal, path, read.version, object,
                                                        workspace.identity_name, workspace.now)));
}

namespace verbs {

VerbResult run_cat(const VerbArgs& args) {
  const std::vector<std::string> words = args.positionals();
  // Checked before the repository is opened, so a bare `varn cat` gets the usage line anywhere.
  if (words.empty())
    return std::unexpected(cli_error("usage: varn cat <path> [<selector>|<revset>]"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  std::optional<std::string> change;
  // With only a path given, change stays empty.
  if (words.size() > 1) change = words[1];
  auto bytes = cat_bytes(*workspace, words[0], change);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::make_unique<BytesOutcome>(std::move(*bytes));
}

}  // namespace verbs

}  // namespace varn::cli
