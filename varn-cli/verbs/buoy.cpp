// `varn buoy [role]`: the newest change trusted identities attested in a role, with the exit
// status saying whether it resolved (0), is ambiguous (3) or has none (2); and `varn buoy
// --nearest <selector> [name]`: the landmark a change comes after, as one describe-like line.

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/attest/buoy.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/position/trust_set.hpp"
#include "varn-work/render/id_reports.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::cli::verbs {

namespace {

// Adds an exit status to the record outcome, since a script must be able to tell resolved,
// ambiguous and none apart without reading the text.
class BuoyOutcome : public RecordOutcome<BuoyAnswer> {
 public:
  BuoyOutcome(std::string human, BuoyAnswer answer, std::uint8_t status)
      : RecordOutcome<BuoyAnswer>(std::move(human), std::move(answer)), status_(status) {}
  std::uint8_t exit_status() const override { return status_; }

 private:
  std::uint8_t status_;
};

constexpr std::string_view kNearestOneName =
    " describes the buoy resolution — `--nearest` prints one name, the same in every format, and "
    "reports the rest in its exit code";

// The `--nearest` selector when one is given; none for the plain form.
std::expected<std::optional<std::string>, CliError> check_buoy_flags(const VerbArgs& args) {
  // Three cases are told apart: the flag is absent, it is present without a value, or it has a
  // value. The first is the plain form and not an error.
  const FlagValue nearest = args.flag_value("--nearest");
  if (nearest.is_absent()) {
    if (args.has_flag("--dirty")) {
      return std::unexpected(cli_error(
          "--dirty marks a nearest-landmark name — give `--nearest <selector>` too, or drop it"));
    }
    return std::nullopt;
  }
  // The nearest form prints one bare name in every format, so a flag that would change the format
  // is refused instead of being silently ignored.
  for (std::string_view flag : {"--porcelain", "--json", "--verbose"}) {
    if (args.has_flag(flag)) {
      return std::unexpected(cli_error(std::string(flag) + std::string(kNearestOneName)));
    }
  }
  const std::optional<std::string> selector = nearest.get();
  if (!selector) {
    return std::unexpected(
        cli_error("`--nearest` takes a selector: @, HEAD, HEAD~<n>, or an id prefix"));
  }
  // Catches a following flag taken as the value: in `--nearest --dirty` the selector would be
  // `--dirty`. The message shows the same flag moved ahead of `--nearest`.
  if (looks_like_flag(*selector)) {
    return std::unexpected(cli_error(fmt::format(
        "`--nearest` takes a selector, and `{0}` is a flag — write `--nearest <selector>`, with "
        "any other flag ahead of it (`varn buoy {0} --nearest HEAD`)",
        *selector)));
  }
  return selector;
}

// The fields are passed by position, reason first and signer second. The `RetirementNote` built
// for the human report takes them the other way round.
std::vector<Retirement> answer_retirements(const std::vector<LandmarkRetirement>& found) {
  std::vector<Retirement> out;
  for (const LandmarkRetirement& r : found) out.push_back({r.reason, r.signer});
  return out;
}

// Builds the same finding twice, as `answer` for the machine formats and as `report` for the human
// text, so each branch below must set both along with the status.
OutcomePtr buoy_report(Workspace& workspace, const std::string& role, bool verbose) {
  const identity::PeerRegistry peers = identity::load_peers(workspace.store_dir);
  const ResolvedBuoy resolved = resolve_buoy(workspace, role);
  // These lines go to standard error, so the answer on standard output is the same with and
  // without `--verbose`.
  if (verbose && !resolved.absent.empty()) {
    std::string lines = "buoy: trusted attestations for changes absent locally:";
    for (const codec::Oid& id : resolved.absent) {
      lines += fmt::format("\n  {} ({})", codec::hex_encode(id.span()), cage_received_text(role));
    }
    write_stderr_line(lines);
  }
  // `trusted` holds a reference to `verifier`, and `retirements` holds references to `trusted` and
  // `role`. All of them are used only within this call and must not be stored beyond it.
  const TrustVerifier verifier = build_trust_verifier(workspace, TrustPurpose::kStatements);
  const TrustFn trusted = [&verifier](const codec::PublicKey& key) { return verifier(key); };
  const codec::AttestationMap& attestations = workspace.engine.attestations;
  const RetirementSource retirements = [&](const codec::Oid& version) {
    std::vector<RetirementNote> out;
    for (const LandmarkRetirement& r : landmark_retirements(attestations, trusted, role, version)) {
      out.push_back({r.signer, r.reason});
    }
    return out;
  };
  // This identity's own key is named by its identity, as the attestation listings name it; the
  // mailmap renames authors, not signers, so it is left out.
  const AuthorNames names{workspace.identity_name, workspace.own_public_key, peers, {}};
  const KeyFormatter name_of = [&names](const codec::PublicKey& key) {
    return author_display_name(names, key);
  };

  // The starting values are the answer for no buoy, with status 2. The branches below replace them
  // only for a resolved or an ambiguous role.
  BuoyAnswer answer{role, BuoyNone{}};
  BuoyReport report = BuoyNoneReport{role};
  std::uint8_t status = 2;
  const BuoyResolution& resolution = resolved.resolution;
  if (resolution.kind == BuoyResolution::Kind::kResolved) {
    const AttestedVersion& only = resolution.candidates.front();
    answer.resolution = BuoyResolved{
        only.version, only.attesters,
        answer_retirements(landmark_retirements(attestations, trusted, role, only.version))};
    report = BuoyResolvedReport{role, only.attesters, only.version};
    status = 0;
  } else if (resolution.kind == BuoyResolution::Kind::kAmbiguous) {
    // Every candidate is listed with its own attesters and retirements. The human report carries
    // no retirements here, because the renderer gets them through the `retirements` callback.
    BuoyAmbiguous ambiguous;
    BuoyAmbiguousReport human{role, {}};
    for (const AttestedVersion& c : resolution.candidates) {
      ambiguous.candidates.push_back(
          {c.version, c.attesters,
           answer_retirements(landmark_retirements(attestations, trusted, role, c.version))});
      human.candidates.push_back({c.version, c.attesters});
    }
    answer.resolution = std::move(ambiguous);
    report = std::move(human);
    status = 3;
  }
  std::string text = render_buoy_report(report, name_of, retirements);
  return std::make_unique<BuoyOutcome>(std::move(text), std::move(answer), status);
}

// Prints one line: the landmark's name, the distance and the short version id, or less when less
// applies. `name` limits the search to one landmark and is how a user settles a tie.
VerbResult buoy_nearest(Workspace& workspace, std::string_view selector,
                        const std::optional<std::string>& name, bool dirty) {
  auto selected = resolve_selector(workspace, selector);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::string suffix;
  // The edits are measured against this position's tip, not against the selected version, so
  // `--nearest HEAD~2 --dirty` speaks of the working tree as it is now. If the edits cannot be
  // determined, the call fails rather than print a name without its mark.
  if (dirty) {
    auto edited = has_uncaptured_edits(workspace, slot_tip_or_first_head(workspace));
    if (!edited) return std::unexpected(std::move(edited.error()));
    if (*edited) suffix = "-dirty";
  }
  const TrustVerifier verifier = build_trust_verifier(workspace, TrustPurpose::kStatements);
  const TrustFn trusted = [&verifier](const codec::PublicKey& key) { return verifier(key); };
  const LandmarkCandidates candidates =
      landmark_candidates(graph_present_fn(workspace), workspace.engine.attestations, trusted);
  const NearestLandmark nearest =
      nearest_landmark(*selected, graph_parents_fn(workspace), candidates, name);
  const std::string short_id = short_version(*selected);
  // For a landmark `v1` three changes back from 1a2b3c4d, the line is `v1-3-1a2b3c4d`. On the
  // landmark itself it is `v1`, and with no landmark just `1a2b3c4d`. A `-dirty` suffix may follow
  // each of them.
  switch (nearest.kind) {
    case NearestLandmark::Kind::kAfter:
      return text_outcome(fmt::format("{}-{}-{}{}\n", cage_received_text(nearest.names.front()),
                                      nearest.distance, short_id, suffix));
    case NearestLandmark::Kind::kExact:
      return text_outcome(cage_received_text(nearest.names.front()) + suffix + "\n");
    case NearestLandmark::Kind::kNoLandmark:
      return text_outcome(short_id + suffix + "\n");
    case NearestLandmark::Kind::kTied:
      break;
  }
  std::vector<std::string> names;
  for (const std::string& n : nearest.names) names.push_back(cage_received_text(n));
  // Tied landmarks share one distance. Zero means that they all sit on the selected version, so
  // the sentence changes; otherwise 1 gives `change` and 2 gives `changes`.
  const std::string clause =
      nearest.distance > 0 ? fmt::format("are each {} change{} back from {}", nearest.distance,
                                         nearest.distance == 1 ? "" : "s", short_id)
                           : fmt::format("all name {} itself", short_id);
  write_stderr_line(fmt::format(
      "varn: {} landmarks {} ({}) — name the one you mean (`varn buoy <name> --nearest {}`), "
      "because which landmark this change is after is not the resolver's to guess",
      names.size(), clause, render_detail::join(names, ", "), cage_received_text(selector)));
  // Standard output stays empty and the status is 3, as for an ambiguous role, so a script that
  // captures the name gets nothing instead of one of the tied names.
  return text_outcome("", std::nullopt, 3);
}

}  // namespace

VerbResult run_buoy(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto nearest = check_buoy_flags(args);
  if (!nearest) return std::unexpected(std::move(nearest.error()));
  // The one positional word has two meanings: a landmark name beside `--nearest`, and a role
  // without it, where `reviewed` is the default.
  const std::optional<std::string> word = args.first_positional();
  if (*nearest) return buoy_nearest(*workspace, **nearest, word, args.has_flag("--dirty"));
  return buoy_report(*workspace, word.value_or("reviewed"), args.has_flag("--verbose"));
}

}  // namespace varn::cli::verbs
