// `varn burn <path> [--oid <hex>]`.

#include "varn-cli/verbs/burn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/burn_targets.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBurnUsage = "burn requires <path> (optionally with --oid <hex>)";

// A short form for the eye only. Where the user has to pass an address back to `--oid`, the full
// hex is printed, since that flag takes no prefix.
std::string burn_hex8(const codec::Oid& address) {
  return render_detail::hex8(address.span());
}

// The first `count` characters of the text (all of it when shorter). Cut by characters, not
// bytes: the marks file is text anyone could have edited.
std::string burn_first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    // A byte that does not decode counts as one character, so the loop moves on through damaged
    // text and ends at the count or at the end of the text.
    auto scalar = codec::decode_utf8_scalar(text, pos);
    pos = scalar ? pos + scalar->length : pos + 1;
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

// Paths are caged one by one before joining, so a control character in a recorded path cannot
// reach the terminal.
std::string burn_joined_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  shown.reserve(paths.size());
  for (const std::string& path : paths) shown.push_back(cage_control_chars(path));
  return render_detail::join(shown, ", ");
}

// The record's kind alone is not enough: a push or proposal counts as a disclosure only when it
// was logged as a barrier.
bool burn_is_disclosure(const core::OpRecord& record) {
  return record.barrier && (record.kind == "push" || record.kind == "propose");
}

// Refused when every address the path recorded is recorded elsewhere too: destroying any of them
// would destroy another path's content, and nothing would be left to burn for this one alone.
CliError burn_all_shared_refusal(const std::string& path,
                                 const std::map<codec::Oid, std::vector<std::string>>& shared) {
  const std::string shown = cage_control_chars(path);
  std::string text = fmt::format(
      "refusing to burn {}: every object it recorded is also recorded at another path, and a burn "
      "destroys the bytes everywhere:\n",
      shown);
  // The addresses are printed in full because the last line of the message asks the user to pass
  // one of them to `--oid`.
  for (const auto& [address, paths] : shared) {
    text += fmt::format("  {} also at {}\n", codec::hex_encode(address), burn_joined_paths(paths));
  }
  text += fmt::format("name an address to burn it everywhere: `varn burn {} --oid <hex>`", shown);
  return cli_error(std::move(text));
}

// Whether `.varn/burn` holds a tombstone for every target: then the destruction stands on disk
// even though the save stopped after writing it.
bool burn_tombstones_written(const Workspace& workspace,
                             std::span<const codec::BurnRecord> records) {
  // Reads the file again instead of asking the engine, whose state in memory says nothing about
  // what a stopped save left on disk. An unreadable file counts as not written, and so does one
  // that lacks even a single target.
  auto stored = core::load_burn(workspace.layout);
  if (!stored) return false;
  return std::all_of(records.begin(), records.end(), [&](const codec::BurnRecord& record) {
    return core::burn_log_contains(*stored, record.target);
  });
}

std::string burn_description(const std::string& path) {
  return "burn " + path;
}

// The digest of each target's plaintext this position can tell, before its bytes are destroyed:
// the one it noted, or one opened now. A target it cannot open leaves nothing to look for.
std::map<codec::Oid, codec::Oid> burn_plaintext_digests(Workspace& workspace,
                                                        const std::vector<codec::Oid>& targets) {
  std::map<codec::Oid, codec::Oid> digests;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  for (const codec::Oid& address : targets) {
    // The noted digest is tried first, so content is opened only when there is none. Both must be
    // the BLAKE3 digest of the plaintext, since working files are hashed the same way and compared
    // with it.
    if (auto known = core::comparable_content_digest(view, address)) {
      digests.emplace(address, *known);
    } else if (auto plain = core::read_content(view, address, workspace.identity_name)) {
      digests.emplace(address, codec::crypto::blake3(*plain));
    }
  }
  return digests;
}

// The working files of the primary and of every lane of this store that hold one of the
// digests at one of the paths, and the copies `surface --force` moved aside into each one's
// `.varn/set-aside/<n>/`.
std::vector<BurnReport::PlaintextCopy> burn_plaintext_copies(
    const Workspace& workspace, const std::vector<std::string>& paths,
    const std::map<codec::Oid, codec::Oid>& digests) {
  std::vector<BurnReport::PlaintextCopy> copies;
  // Without a digest no file could match, so nothing on disk is read.
  if (digests.empty()) return copies;
  std::set<codec::Oid> wanted;
  for (const auto& [_, digest] : digests) wanted.insert(digest);
  // Each entry holds the name to show, the root of the working tree, and the directory with that
  // position's own state, which is needed later to mark its copies.
  std::vector<std::tuple<std::string, fs::path, fs::path>> positions;
  // The store is the primary's `.varn`: its folder is the primary's tree.
  std::error_code ec;
  // The path is made canonical so that its parent is a real folder: a relative `.varn` would have
  // an empty parent, while `/r/.varn` gives `/r`. If that fails, the path is used as it stands.
  const fs::path store = fs::canonical(workspace.store_dir, ec);
  positions.emplace_back("the primary", (ec ? workspace.store_dir : store).parent_path(),
                         workspace.store_dir);
  for (const core::LaneRecord& lane : core::load_lane_registry(workspace.layout)) {
    // A registry entry is searched only if its directory still proves to be a lane of this store,
    // so an outdated entry does not lead the search into an unrelated folder.
    if (core::is_store_lane_dir(workspace.store_dir, lane.path, lane.id)) {
      positions.emplace_back(fmt::format("lane '{}'", lane.id), lane.path, lane.path / ".varn");
    }
  }
  // A file counts only when its whole content hashes to a wanted digest, so a copy with even one
  // byte edited is not found. A path that does not map into the tree, or a file that cannot be
  // read, counts as no copy.
  const auto holds_plaintext = [&](const fs::path& below, const std::string& path) {
    const std::optional<fs::path> file = core::path_in_tree(below, path);
    std::error_code ec;
    // `symlink_status` does not follow a link at the final name, so a link there is not a regular
    // file and is passed over.
    if (!file || !fs::is_regular_file(fs::symlink_status(*file, ec)) || ec) return false;
    auto bytes = core::read_file_once(*file);
    return bytes && wanted.contains(codec::crypto::blake3(*bytes));
  };
  for (const auto& [position, root, position_dir] : positions) {
    for (const std::string& path : paths) {
      if (holds_plaintext(root, path)) {
        copies.push_back({position, display_path(root), path, root, position_dir});
      }
    }
    // Each run of `surface --force` keeps the files it moved in a directory of its own.
    const fs::path set_aside = root / ".varn" / "set-aside";
    std::error_code ec;
    // A position that never had files moved aside has no such directory, which is the normal case
    // and not an error.
    if (!fs::is_directory(fs::symlink_status(set_aside, ec)) || ec) continue;
    std::vector<std::string> runs;
    // The increment reports failure through `ec` instead of throwing. An error ends the listing,
    // and the runs gathered so far are still searched.
    for (fs::directory_iterator run(set_aside, ec), end; !ec && run != end; run.increment(ec)) {
      std::error_code kind;
      if (fs::is_directory(fs::symlink_status(run->path(), kind)) && !kind) {
        runs.push_back(run->path().filename().string());
      }
    }
    // A directory is listed in no fixed order, so sorting keeps the report steady. The names sort
    // as text, which puts run 10 before run 2.
    std::ranges::sort(runs);
    for (const std::string& run : runs) {
      for (const std::string& path : paths) {
        if (holds_plaintext(set_aside / run, path)) {
          // The two empty paths at the end mean that there is no disk record to mark:
          // `burn_mark_copies` skips a copy without a `position_dir`. The copy is still shown in
          // the report.
          copies.push_back({position,
                            display_path(root),
                            fmt::format(".varn/set-aside/{}/{}", run, path),
                            {},
                            {}});
        }
      }
    }
  }
  return copies;
}

// Marks every working-tree copy in its own position's disk record.
std::expected<void, CliError> burn_mark_copies(const Workspace& workspace,
                                               const std::vector<BurnReport::PlaintextCopy>& copies,
                                               const std::map<codec::Oid, codec::Oid>& digests) {
  // Grouped by position, so that each disk record is updated once with all of its pairs, even when
  // several paths matched there.
  std::map<std::pair<fs::path, fs::path>, std::vector<std::pair<std::string, codec::Oid>>> wanted;
  for (const BurnReport::PlaintextCopy& copy : copies) {
    if (copy.position_dir.empty()) continue;
    // A copy does not say which digest it matched, so its path is paired with all of them: two
    // copies in one position and three digests give six pairs.
    for (const auto& [_, digest] : digests) {
      wanted[{copy.root, copy.position_dir}].emplace_back(copy.path, digest);
    }
  }
  for (const auto& [where, pairs] : wanted) {
    // Every position shares the one store directory but has its own state directory, and the
    // latter selects whose disk record is written.
    const core::StoreLayout layout{workspace.store_dir, where.second, {}};
    // The first failure stops the loop, so positions handled before it stay marked and later ones
    // do not.
    if (auto marked = mark_burned_copies(layout, where.first, pairs); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
  }
  return {};
}

}  // namespace

// Works in a fixed order: choose the targets, build their records, find the plaintext copies,
// destroy, save, mark the copies. Nothing is destroyed before the save step's inputs are complete,
// so every refusal above that point leaves the store's content as it was. On success the operation
// is not logged here, since `burn_verb` does it; the failure paths that leave a standing burn log
// it themselves.
std::expected<BurnReport, CliError> burn_path(Workspace& workspace, const std::string& path,
                                              const std::optional<codec::Oid>& target) {
  auto ops = core::load_op_log(workspace.layout);
  if (!ops) return std::unexpected(cli_error_from_codec(ops.error()));
  BurnReport report;
  // Looks at the whole log, not at this path: a single push or proposal of anything makes every
  // later burn count as disclosed, because what went out with it is not told apart here.
  report.disclosed = std::any_of(ops->begin(), ops->end(), burn_is_disclosure);
  report.disclosures = collect_disclosures(*ops);

  auto found = core::burn_targets(workspace.engine, workspace.layout, *ops, path);
  if (!found) return std::unexpected(cli_error_from_codec(found.error()));
  std::map<codec::Oid, std::vector<codec::Oid>> targets;
  if (target) {
    // A named address is burned whatever else records it: the user asked for exactly that.
    auto versions = found->versions.find(*target);
    // An address that this path never recorded is still accepted, with an empty list of versions.
    // It is burned like any other, but no mirror commit can be reported for it.
    targets.emplace(
        *target, versions == found->versions.end() ? std::vector<codec::Oid>{} : versions->second);
  } else {
    if (found->versions.empty()) {
      return std::unexpected(cli_error(fmt::format(
          "no historical object recorded at {} — nothing to burn (pass `--oid <hex>` to burn a "
          "specific address)",
          cage_control_chars(path))));
    }
    // Bytes already burned are gone from every path, so burning them again (a re-burn that
    // signs and sends what an earlier one could not) spares no other path.
    std::map<codec::Oid, std::vector<std::string>> shared_with;
    // Moving the paths out empties those entries in `found`, but they belong to addresses that are
    // kept. The lookup of other paths further down concerns targets only, and for addresses
    // already burned the entries are left whole.
    for (auto& [address, paths] : found->shared_with) {
      if (!workspace.engine.burn.contains(address)) shared_with.emplace(address, std::move(paths));
    }
    // With three recorded addresses, three shared ones end in a refusal. If only two are shared,
    // the third is burned and the two are reported as kept.
    if (shared_with.size() == found->versions.size()) {
      return std::unexpected(burn_all_shared_refusal(path, shared_with));
    }
    for (auto& [address, versions] : found->versions) {
      auto shared = shared_with.find(address);
      if (shared != shared_with.end()) {
        report.kept.emplace_back(address, shared->second);
        continue;
      }
      targets.emplace(address, std::move(versions));
    }
  }

  // Without mirror marks the records are built all the same, and only the list of mirror commits
  // stays empty.
  const std::optional<MirrorMarks> marks = load_mirror_marks(workspace.store_dir);
  const std::string slash_path = codec::to_slash_path(path);
  // Once anything was disclosed, other machines may hold the bytes and can only be asked to
  // destroy them, so the record claims no more than best effort.
  const codec::BurnTier tier =
      report.disclosed ? codec::BurnTier::BestEffort : codec::BurnTier::Complete;
  std::vector<codec::BurnRecord> records;
  records.reserve(targets.size());
  for (const auto& [address, versions] : targets) {
    codec::BurnRecord record{address, slash_path, tier, {}, workspace.recorded_now, {}};
    // Without a key the record keeps an empty burner and signature. It still destroys the bytes
    // here, and the report then tells the user that no other machine can be asked.
    if (workspace.keypair) {
      // The burner is set before signing because the signature covers it, together with the
      // address, path, tier and time. Changing one of these fields afterwards would make the
      // signature invalid.
      record.burner = workspace.keypair->public_key;
      record.signature = workspace.keypair->sign(
          codec::burn_signing_bytes(address, record.path, record.tier, record.burner, record.at));
    }
    records.push_back(std::move(record));
    report.destroyed.emplace_back(address, path);
    if (!marks) continue;
    for (const codec::Oid& version : versions) {
      // A version that the marks do not know was not projected as far as they tell, so it adds
      // nothing to the report.
      if (auto commit = mirror_commit_field(*marks, version)) {
        report.mirror_commits.emplace_back(version, std::move(*commit));
      }
    }
  }

  // Looked for before the keys go: once burned, nothing here can tell the plaintext again.
  std::vector<codec::Oid> addresses;
  // The search starts with the burned path and adds every other path that recorded a target,
  // because a burn takes the bytes from those too. All are in slash form, as `path_in_tree`
  // receives them.
  std::vector<std::string> paths{slash_path};
  for (const auto& [address, _] : targets) {
    addresses.push_back(address);
    if (auto shared = found->shared_with.find(address); shared != found->shared_with.end()) {
      for (const std::string& other : shared->second) paths.push_back(codec::to_slash_path(other));
    }
  }

  const std::map<codec::Oid, codec::Oid> digests = burn_plaintext_digests(workspace, addresses);
  report.plaintext_copies = burn_plaintext_copies(workspace, paths, digests);

  // This changes the engine in memory, and the save below brings it to disk. `here_only` comes
  // back with the addresses for which no purge request will go out, each with its reason.
  core::LocalBurns applied = core::apply_local_burns(workspace.engine, records);
  report.here_only = std::move(applied.here_only);
  // The error is returned in either case. The log entry is added only when all tombstones are on
  // disk, so the log never tells of a burn that did not take hold.
  if (auto persisted = persist_position(workspace); !persisted) {
    // A packed address stops the save after `.varn/burn` was written: those tombstones already
    // keep the bytes from coming back, so the burn is a barrier from here on.
    if (burn_tombstones_written(workspace, records)) {
      record_workspace_op(workspace, "burn", burn_description(path), true);
    }
    return std::unexpected(std::move(persisted.error()));
  }
  // The persist marked this position's file at the burned path; a copy at another path, or in
  // another position of this store, is marked here, so no capture anywhere records it again.
  if (auto marked = burn_mark_copies(workspace, report.plaintext_copies, digests); !marked) {
    // The save has succeeded by now, so the burn stands although an error is returned. `burn_verb`
    // leaves early on an error and would not log it.
    record_workspace_op(workspace, "burn", burn_description(path), true);
    return std::unexpected(std::move(marked.error()));
  }
  return report;
}

// Builds text only and changes nothing, so the facts must already be in `report` and `hosts`.
// Paths and commit names are caged before they are printed, as they are not this program's own
// words.
std::string render_burn_report(const BurnReport& report, const std::string& path,
                               std::span<const std::pair<std::string, RetentionClass>> hosts) {
  const std::string shown = cage_control_chars(path);
  const bool forge = std::any_of(hosts.begin(), hosts.end(),
                                 [](const auto& host) { return host.second.is_forge(); });
  // The tier follows disclosure first and the hosts second: `never-pushed` without a disclosure,
  // `pushed-to-forge` when at least one host is a forge, and `pushed` otherwise.
  const std::string_view tier_word =
      !report.disclosed ? "never-pushed" : (forge ? "pushed-to-forge" : "pushed");
  std::string out = fmt::format("burned {} object(s) at {} — tier: {}\n", report.destroyed.size(),
                                shown, tier_word);
  for (const auto& [address, _] : report.destroyed) {
    out += fmt::format("  destroyed {}\n", burn_hex8(address));
  }
  for (const auto& [address, paths] : report.kept) {
    out += fmt::format(
        "  kept {} — the same bytes are recorded at {}; `varn burn {} --oid {}` destroys them "
        "everywhere\n",
        burn_hex8(address), burn_joined_paths(paths), shown, codec::hex_encode(address));
  }

  // Split by reason because the advice differs: an unsigned burn needs a key first, while a full
  // outgoing set needs a sync first. Both then need the burn to be run again.
  std::vector<codec::Oid> unsigned_here;
  std::vector<codec::Oid> full_here;
  for (const auto& [address, reason] : report.here_only) {
    (reason == core::HereOnlyReason::kUnsigned ? unsigned_here : full_here).push_back(address);
  }
  // The claim made here must fit what was found. Destruction is called complete only when nothing
  // was disclosed and no copy was found, and a signed request is announced only when no address
  // stayed here only. In the remaining case this chain prints nothing and the warnings below speak
  // instead.
  if (!report.disclosed && report.plaintext_copies.empty()) {
    out +=
        "  never disclosed — this repo's op log records no push and no proposal, so destruction "
        "is complete on this machine.\n";
  } else if (!report.disclosed) {
    out +=
        "  never disclosed — this repo's op log records no push and no proposal, so the store's "
        "copies are destroyed; destruction is NOT complete on this machine while these working "
        "files still hold the plaintext:\n";
  } else if (unsigned_here.empty() && full_here.empty()) {
    out +=
        "  already disclosed by a push or a proposal — a SIGNED purge request was deposited; "
        "relays and peers who cooperate with your key will destroy their copy on next sync. A "
        "receiver that does not know your key holds the request for review instead "
        "(best-effort, like hard maroon).\n";
  }
  // Both warnings need a disclosure. When nothing has left this machine there is no one to ask, so
  // a missing key or a full set makes no difference to the outcome.
  if (report.disclosed && !unsigned_here.empty()) {
    out += fmt::format(
        "  ⚠ REFUSED TO PROPAGATE — this repo has no identity key, so it cannot sign the purge "
        "request that asks other machines to destroy their copy, and an unsigned request is "
        "refused by every receiver. {} address(es) were destroyed HERE ONLY:\n",
        unsigned_here.size());
    for (const codec::Oid& address : unsigned_here) {
      out += fmt::format("      {} — still held by any peer or relay that has it\n",
                         burn_hex8(address));
    }
    out +=
        "    Run `varn keygen` to mint a key, then re-run this burn to ask peers to destroy their "
        "copies. Treat the secret as disclosed until then.\n";
  }
  if (report.disclosed && !full_here.empty()) {
    out += fmt::format(
        "  ⚠ NOT PROPAGATED — the outgoing purge set already holds 1024 records waiting for the "
        "next sync, so no purge request was kept for {} address(es); they were destroyed HERE "
        "ONLY:\n",
        full_here.size());
    for (const codec::Oid& address : full_here) {
      out += fmt::format(
          "      {} — still held by any peer or relay that has it (the outgoing purge set is "
          "full)\n",
          burn_hex8(address));
    }
    out +=
        "    Sync to send the waiting records on, then re-run this burn to ask peers to destroy "
        "their copies. Treat the secret as disclosed until then.\n";
  }

  if (!report.plaintext_copies.empty()) {
    // The heading is needed only for a disclosed burn, because the undisclosed text above already
    // ends by leading into this list.
    if (report.disclosed) out += "  working files on this machine still hold the plaintext:\n";
    for (const BurnReport::PlaintextCopy& copy : report.plaintext_copies) {
      out += fmt::format("      {} in {} ({})\n", cage_control_chars(copy.path), copy.position,
                         cage_control_chars(copy.folder));
    }
    // The list covers files set aside by `surface --force` as well as working files, and the burn
    // leaves all of them in place, so deleting them is up to the user.
    out +=
        "    a burn destroys recorded bytes, never a working file: delete these files, or see the "
        "forward fix below.\n";
  }
  out += render_retention_report(hosts, report.disclosures.unnamed);
  out += fmt::format(
      "  forward fix: re-seal the path restricted (`varn migrate {} restricted=<you>`) or delete "
      "it at tip, then finalize.\n",
      shown);
  out += "  ROTATE THE LEAKED SECRET — burning bytes cannot recall what was already read.\n";
  if (!report.mirror_commits.empty()) {
    out += fmt::format("  ⚠ this content was projected into the git mirror ({} commit(s)):\n",
                       report.mirror_commits.size());
    for (const auto& [_, commit] : report.mirror_commits) {
      // A 40-digit commit id is shown as its first 12 digits. It is cut before it is caged, so a
      // replacement symbol cannot change how much of the id is taken.
      out += fmt::format("      git {}\n", cage_control_chars(burn_first_chars(commit, 12)));
    }
    out +=
        "    varn never rewrites git history. FIX THE GIT TIP FIRST (remove/re-seal the path at "
        "HEAD, then ferry) — otherwise ferry re-ingests the tip's bytes under a fresh oid the "
        "burn log cannot match. Then rewrite the mirror + any git remote with git-filter-repo/"
        "BFG, or accept-and-rotate.\n";
  }
  return out;
}

// The hosts are asked about retention only after the burn is saved, so their answers shape the
// report but cannot hold up or undo the destruction.
VerbResult burn_verb(Workspace& workspace, const std::string& path,
                     const std::optional<codec::Oid>& target, GrantClient& client) {
  auto report = burn_path(workspace, path, target);
  if (!report) return std::unexpected(std::move(report.error()));
  std::vector<std::pair<std::string, RetentionClass>> hosts;
  hosts.reserve(report->disclosures.hosts.size());
  for (const std::string& host : report->disclosures.hosts) {
    hosts.emplace_back(host, ask_retention(client, host));
  }
  std::string text = render_burn_report(*report, path, hosts);
  // Logged as a barrier, like the entries that `burn_path` writes on its failure paths. Each burn
  // passes through only one of these places, so it is logged once.
  record_workspace_op(workspace, "burn", burn_description(path), true);
  return text_outcome(std::move(text));
}

namespace verbs {

VerbResult run_burn(const VerbArgs& args) {
  const std::vector<std::string> words = args.positionals();
  if (words.empty()) return std::unexpected(cli_error(std::string(kBurnUsage)));
  // Two layers are unpacked: the outer one fails when the flag is misused, and the inner one is
  // empty when the flag was not given, which means a burn by path alone.
  auto oid_text = args.checked_flag_value("--oid");
  if (!oid_text) return std::unexpected(std::move(oid_text.error()));
  std::optional<codec::Oid> target;
  if (*oid_text) {
    // The address must be given in full. A prefix is refused rather than resolved, and this
    // happens before the repository is opened, so a typing error touches nothing.
    target = codec::parse_hex_id<codec::Oid>(**oid_text);
    if (!target) {
      return std::unexpected(
          cli_error(fmt::format("--oid expects a 64-char hex content address, got '{}'",
                                cage_control_chars(**oid_text))));
    }
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return burn_verb(*workspace, words[0], target, sync_grant_client());
}

}  // namespace verbs

}  // namespace varn::cli
