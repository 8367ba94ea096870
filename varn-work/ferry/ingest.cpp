/*
 * Brings commits that git main gained into the store as versions, and rebuilds none that the
 * mirror's marks already know. Each commit is skipped, tied to the signed version its trailer
 * names, or turned into a list of path changes against its first parent and minted as an unsigned
 * version. The marks carry state from one commit to the next, since a commit's parents are looked
 * up there, so parents must be taken before their children. Minted versions collect in a list
 * owned by the caller, which persists them once at the end or marks them abandoned when a step
 * fails.
 */
#include "varn-work/ferry/ingest.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "varn-codec/repo_path.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/git_mirror/trailers.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/ferry/binding.hpp"
#include "varn-work/ferry/bookkeeping.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/sync/mirror_objects.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/tree/ignore.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// Both names are looked up in the root of the commit's own tree; files of the same name in
// subdirectories are not consulted.
constexpr std::string_view kAttributesFile = ".varnattributes";
constexpr std::string_view kIgnoreFile = ".varnignore";

// The blob behind the tree's own entry of that name: none when the tree has no such entry, or
// the reason it cannot be read as text.
std::expected<std::optional<std::string>, std::string> tree_entry_text(git_repository* repository,
                                                                       const git_tree* tree,
                                                                       std::string_view name) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string wanted(name);
  const git_tree_entry* entry = git.tree_entry_byname(tree, wanted.c_str());
  if (entry == nullptr) return std::optional<std::string>{};
  if (git.tree_entry_type(entry) != GIT_OBJECT_BLOB) return std::unexpected("it is not a file");
  git_blob* found = nullptr;
  if (const int rc = git.blob_lookup(&found, repository, git.tree_entry_id(entry)); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  const core::GitBlob blob(found);
  // Built from pointer and size, so a zero byte in the file does not cut the text short, and
  // copied because the blob is released on return.
  const std::string text(static_cast<const char*>(git.blob_rawcontent(blob.get())),
                         static_cast<std::size_t>(git.blob_rawsize(blob.get())));
  if (const auto fault = codec::find_utf8_fault(text)) {
    return std::unexpected(codec::utf8_fault_text(*fault));
  }
  return std::optional<std::string>(text);
}

// The rules the commit's own `.varnattributes` gives. A file that is there but cannot be read
// as rules refuses: reading it as no rule would seal every path it names at the default tier.
std::expected<codec::AttributeRules, CliError> commit_attribute_rules(git_repository* repository,
                                                                      const git_tree* tree,
                                                                      std::string_view commit) {
  // Reads through tree_entry_text and not read_tree_text, because the latter turns an unreadable
  // file into empty text and the difference decides between refusing and going on.
  auto text = tree_entry_text(repository, tree, kAttributesFile);
  std::string why;
  if (!text) {
    why = std::move(text.error());
  } else if (!*text) {
    return codec::AttributeRules{};
  } else {
    codec::AttributeRules rules = codec::parse_attributes(**text);
    // One problem is enough to refuse the whole file; the message quotes the first one only.
    if (rules.problems.empty()) return rules;
    why = codec::attribute_problem_line(rules.problems.front());
  }
  return std::unexpected(cli_error(fmt::format(
      "commit {}: its {} cannot be read as rules ({}) — ingesting under it would seal its paths "
      "at the default tier; mend the file in git, then re-run",
      short_sha(commit), kAttributesFile, why)));
}

// Gives "name <email>". A part that is missing or not valid UTF-8 becomes empty, so the result can
// go into a version's message as it is. A commit without a signature gives the same text as one
// whose two parts are both blank.
std::string git_author_text(const core::GitLibrary& git, const git_commit* commit) {
  const git_signature* author = git.commit_author(commit);
  const auto part = [](const char* text) {
    if (text == nullptr) return std::string();
    const std::string_view view(text);
    return codec::find_utf8_fault(view) ? std::string() : std::string(view);
  };
  if (author == nullptr) return " <>";
  return fmt::format("{} <{}>", part(author->name), part(author->email));
}

// The seal (when the object could be read) and the entry are both weighed against the rule:
// whichever records the path more narrowly stands.
std::expected<void, CliError> demotion_check(std::string_view c, std::string_view path,
                                             const codec::Visibility* seal,
                                             const codec::Visibility& entry,
                                             const RuleVisibility& rule) {
  // A null seal means the object could not be read, and then the entry alone decides. Equal tiers
  // pass, since only a strictly higher tier counts as narrower.
  const bool seal_narrower = seal != nullptr && visibility_narrower(*seal, rule.visibility);
  const bool entry_narrower = visibility_narrower(entry, rule.visibility);
  if (!seal_narrower && !entry_narrower) return {};
  // At least one of the two is narrower here, so the last branch can only mean the entry.
  const char* which = seal_narrower && entry_narrower ? "both"
                      : seal_narrower                 ? "the seal"
                                                      : "the entry";
  return std::unexpected(cli_error(fmt::format(
      "commit {}: ingesting {} would demote its visibility — the seal it is stored under and the "
      "entry the tree records are both weighed, and the narrower stands; here {} records it more "
      "narrowly than the ingest would; restore the .varnattributes rule before ferrying",
      c, path, which)));
}

// Separates an object that is not there from other failures; only the former may be taken as "not
// published".
bool is_not_found(const codec::CodecError& error) {
  return error.kind() == codec::CodecErrorKind::NotFound;
}

// One pass over the commits git `main` holds that the marks do not.
class IngestPass {
 public:
  // Keeps references to everything but the flag, so the arguments must outlive the pass. The list
  // of ingested versions belongs to the caller, who still has it to retire when a commit fails
  // half way.
  IngestPass(Workspace& workspace, GitMirror& mirror, FerryReport& report, bool adopt_absent,
             std::vector<Oid>& ingested)
      : workspace_(workspace),
        mirror_(mirror),
        report_(report),
        adopt_absent_(adopt_absent),
        ingested_(ingested),
        git_(core::git_library_or_exit()) {}

  std::expected<void, CliError> take(const std::string& commit);

 private:
  std::expected<bool, CliError> in_view(const Oid& version);
  std::expected<void, CliError> ingest(const std::string& commit, const git_commit* found,
                                       const std::string& message);
  std::expected<std::vector<IngestEntry>, CliError> entries_of(const std::string& commit,
                                                               const git_commit* found,
                                                               const codec::ManifestMap& base);
  std::expected<void, CliError> add_changed_path(const std::string& commit,
                                                 const git_diff_delta& delta,
                                                 const std::string& path,
                                                 const codec::AttributeRules& rules,
                                                 const codec::ManifestMap& base,
                                                 std::vector<IngestEntry>& entries);
  std::expected<void, CliError> leave_abandoned_set(const Oid& version);

  Workspace& workspace_;
  // Its marks are both read and extended during the pass, so a commit can find a parent taken a
  // moment earlier.
  GitMirror& mirror_;
  FerryReport& report_;
  // Lets a change that a trailer names but the store lacks be taken as fresh content even where a
  // remote is configured.
  bool adopt_absent_;
  std::vector<Oid>& ingested_;
  const core::GitLibrary& git_;
  // The store's graph file, read the first time a version is not in the position's graph.
  std::optional<core::LaneGraph> shared_;
  // The position's abandoned set, read the first time a version is minted.
  std::optional<std::set<Oid>> abandoned_;
};

// Whether the version is in the position's graph, bringing it in (with its history) from the
// store's graph when another position recorded it.
std::expected<bool, CliError> IngestPass::in_view(const Oid& version) {
  core::Engine& engine = workspace_.engine;
  if (engine.graph_holds(version)) return true;
  // Loaded at most once in a pass, so later lookups see the store's graph as it stood at the first
  // one.
  if (!shared_) {
    auto loaded = core::load_lane_graph(workspace_.layout);
    if (!loaded) return std::unexpected(cli_error_from_codec(loaded.error()));
    shared_ = std::move(*loaded);
  }
  auto imported = core::import_versions(engine, workspace_.layout, *shared_, version);
  if (!imported) return std::unexpected(cli_error_from_codec(imported.error()));
  if (*imported) {
    // A lane holds only the keys it took; the store's keys of what just arrived come along.
    if (auto taken = core::take_store_keys(engine, workspace_.layout); !taken) {
      return std::unexpected(cli_error_from_codec(taken.error()));
    }
  }
  // Asked of the graph again and not assumed from the import, so false means that the store's
  // graph did not supply the version either.
  return engine.graph_holds(version);
}

// Decides what becomes of one commit. A marked commit returns at once, which lets a pass run again
// over commits it already knows. Then come the refusals for provisional and malformed trailers,
// then the lookup of the named version, and only what is left goes on to ingest().
std::expected<void, CliError> IngestPass::take(const std::string& commit) {
  if (core::has_mark(mirror_.marks, commit)) return {};
  auto id = git_oid_from_text(git_, commit);
  if (!id) return std::unexpected(mirror_error_from_text(id.error()));
  auto found = lookup_git_commit(git_, mirror_.repo.get(), *id);
  if (!found) return std::unexpected(mirror_error_from_text(found.error()));
  const char* raw = git_.commit_message(found->get());
  // Broken UTF-8 is replaced here, so the trailer parsing and the minted message both work on
  // valid text.
  const std::string message = raw == nullptr ? std::string() : codec::utf8_lossy(raw);
  const std::string c = short_sha(commit);

  // Tested before the change id, so a provisional commit is refused even when the change it names
  // is present.
  if (core::trailer_value(message, core::kTrailerProvisional)) {
    return std::unexpected(cli_error(fmt::format(
        "commit {}: carries {} — a provisional review commit reached the mirrored branch; review "
        "lanes land through varn, never a git merge",
        c, core::kTrailerProvisional)));
  }
  if (const auto value = core::trailer_value(message, core::kTrailerChangeId)) {
    // A trailer whose value does not parse refuses the commit; it is not treated as though the
    // trailer were absent.
    const auto version = core::parse_version_hex(*value);
    if (!version) {
      return std::unexpected(cli_error(
          fmt::format("commit {}: malformed {} trailer", commit, core::kTrailerChangeId)));
    }
    auto present = in_view(*version);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) {
      // A trailer is text anyone who can push may write: one naming work that was never
      // finalized (the working change, a described draft a review branch carries) would make
      // git's copy of a draft the mirrored projection of a change nobody signed.
      const core::Engine& engine = workspace_.engine;
      // An author key without a signature marks a draft. Both are needed for the test: a version
      // with no author key is not refused here.
      if (engine.graph_author_key(*version) && !engine.graph_signature(*version)) {
        return std::unexpected(cli_error(fmt::format(
            "commit {}: names varn change {}, which is unfinalized work — only a signed change "
            "reaches git main; review work lands through varn, never a git merge",
            c, codec::oid_short_hex(*version))));
      }
      // Read before the next call, which is handed the same marks, so the note names the commit
      // that was held until now.
      const std::optional<std::string> held = core::mirror_commit_field(mirror_.marks, *version);
      // On success the commit stands for the existing version and nothing is minted, so the
      // ingested count does not move.
      if (mark_trailer_commit(mirror_.repo.get(), mirror_.marks, commit, *version)) return {};
      report_.notes.push_back(fmt::format(
          "commit {}: names varn change {}, which the mirror already holds as {} with another "
          "tree — taking its content in as a git commit; a trailer anyone could write does not "
          "replace a projection",
          c, codec::oid_short_hex(*version), short_sha(held.value_or(""))));
      return ingest(commit, found->get(), message);
    }
    const std::string v = codec::oid_short_hex(*version);
    // Three ways out for a version the store lacks. With the flag, the content is adopted and
    // noted. Without it, a configured remote refuses under the code absent_change, because a pull
    // might still bring the version. With no remote, the content is adopted and noted as well.
    // Both adopting branches continue to the ingest below.
    if (adopt_absent_) {
      report_.notes.push_back(fmt::format(
          "varn change {} named by commit {} is absent — adopting the commit's content as a fresh "
          "change (--adopt-absent, #263); git main is unchanged",
          v, c));
    } else if (has_any_remote(workspace_)) {
      return std::unexpected(cli_error(
          fmt::format(
              "varn change {} named by commit {} is not in this store.\n  it may simply not have "
              "been pulled yet — `varn pull`, then re-run. that costs nothing if this store "
              "already had it.\n  if it is genuinely gone (gc'd after an unadopted land, #263), "
              "take the commit's content as a fresh change with `varn ferry --adopt-absent`.\n  "
              "adopting it while the real change is still on a relay mints a duplicate that forks "
              "the moment it arrives (#1007).",
              v, c),
          "absent_change"));
    } else {
      report_.notes.push_back(fmt::format(
          "varn change {} named by commit {} is absent and no relay is configured here, so nothing "
          "local could fetch it — adopting the commit's content as a fresh change (#263); git main "
          "is unchanged. If it is on a relay, `varn pull <url>` first and re-run instead.",
          v, c));
    }
  }
  // Reached by commits without a change trailer and by those whose named change is absent and
  // adopted.
  return ingest(commit, found->get(), message);
}

// Resolves parents, loads the base manifest and works out the entries before anything is minted,
// so a refusal in those steps adds no version and no mark for this commit.
std::expected<void, CliError> IngestPass::ingest(const std::string& commit, const git_commit* found,
                                                 const std::string& message) {
  const std::string c = short_sha(commit);
  std::vector<Oid> parents;
  const unsigned count = git_.commit_parentcount(found);
  for (unsigned i = 0; i < count; ++i) {
    const git_oid* parent = git_.commit_parent_id(found, i);
    const std::string text = parent == nullptr ? std::string() : core::git_oid_text(git_, *parent);
    // Every parent must already have a mark, from an earlier pass or from earlier in this one. A
    // merge commit keeps all of its parents, in git's order.
    const auto version = core::version_for_sha(mirror_.marks, text);
    if (!version) {
      return std::unexpected(cli_error(fmt::format(
          "commit {}: parent {} is unknown to the bridge — delete .varn/git-mirror/marks to "
          "rebuild, or re-run after syncing",
          c, short_sha(text))));
    }
    parents.push_back(*version);
  }

  // Only the first parent supplies the base, to match the diff, which is also taken against the
  // first parent. For a merge of A and B, the entries are what changed from A, laid over A's
  // manifest. Paths the base holds but git never carried, such as tickets, survive because the
  // diff does not mention them. A root commit starts from an empty manifest.
  codec::ManifestMap base;
  if (!parents.empty()) {
    auto present = in_view(parents.front());
    if (!present) return std::unexpected(std::move(present.error()));
    auto manifest = workspace_.engine.graph_manifest(parents.front());
    if (!manifest)
      return std::unexpected(cli_error(unloadable_parent_error(commit, parents.front())));
    base = std::move(*manifest);
  }

  auto entries = entries_of(commit, found, base);
  if (!entries) return std::unexpected(std::move(entries.error()));

  const std::string author = git_author_text(git_, found);
  // A git author line is text the pusher chooses: matching this identity's name proves nothing,
  // so a commit from git is never signed as this identity's own. It arrives unsigned, its author
  // named in the message.
  const bool own = false;
  // The commit's own trailers are removed before the author trailer is added, so the author
  // recorded comes from the commit's author field and not from its message.
  std::string text = core::strip_trailers(message);
  if (!own) {
    const std::vector<core::Trailer> trailers{{std::string(core::kTrailerGitAuthor), author}};
    text = core::append_trailers(text, trailers);
  }
  auto minted =
      mint_ingested_change(workspace_, base, *entries, std::move(parents), std::move(text), own);
  if (!minted) return std::unexpected(std::move(minted.error()));
  // Listed before the steps that can still fail, so that the caller retires this version too if
  // one of them does.
  ingested_.push_back(*minted);
  // From here on, a child commit later in the same pass can resolve this commit as its parent.
  core::insert_mark(mirror_.marks, commit, *minted, core::MarkOrigin::kGit);
  ++report_.ingested;
  if (auto left = leave_abandoned_set(*minted); !left) return left;
  if (own) {
    if (auto signed_ok = sign_and_persist(workspace_, *minted); !signed_ok) return signed_ok;
  }
  return {};
}

// An unsigned version's id follows from its parents, message and tree alone, so a commit taken in
// again after a rolled-back pass mints the id that pass retired: it is live again.
std::expected<void, CliError> IngestPass::leave_abandoned_set(const Oid& version) {
  // Loaded once, after which the copy in memory is the one edited, and each save writes the whole
  // set from it.
  if (!abandoned_) {
    auto loaded = core::load_abandoned(workspace_.layout);
    if (!loaded) return std::unexpected(cli_error_from_codec(loaded.error()));
    abandoned_ = std::move(*loaded);
  }
  // The version was not retired, which leaves the file untouched.
  if (abandoned_->erase(version) == 0) return {};
  if (auto saved = core::save_abandoned(workspace_.layout, *abandoned_); !saved) {
    return std::unexpected(cli_error(fmt::format("write abandoned: {}", saved.error().message())));
  }
  return {};
}

// Lists what the commit changed against its first parent, in the order mint_ingested_change will
// apply it. One path that cannot be taken refuses the whole commit, while ticket paths and ignored
// paths are left out and keep whatever the base holds.
std::expected<std::vector<IngestEntry>, CliError> IngestPass::entries_of(
    const std::string& commit, const git_commit* found, const codec::ManifestMap& base) {
  const std::string c = short_sha(commit);
  git_repository* repository = mirror_.repo.get();
  git_tree* made = nullptr;
  if (const int rc = git_.commit_tree(&made, found); rc != 0) {
    return std::unexpected(mirror_error_from_git(git_, rc));
  }
  const core::GitTree tree(made);
  core::GitTree parent_tree;
  // A root commit leaves the parent tree null, and the diff then reports every file as added.
  if (git_.commit_parentcount(found) > 0) {
    git_commit* parent = nullptr;
    if (git_.commit_parent(&parent, found, 0) == 0) {
      const core::GitCommit held(parent);
      git_tree* loaded = nullptr;
      if (git_.commit_tree(&loaded, held.get()) == 0) parent_tree.reset(loaded);
    }
  }
  git_diff* compared = nullptr;
  if (const int rc =
          git_.diff_tree_to_tree(&compared, repository, parent_tree.get(), tree.get(), nullptr);
      rc != 0) {
    return std::unexpected(mirror_error_from_git(git_, rc));
  }
  const core::GitDiff diff(compared);

  // Both rule files come from the commit being taken and not from its parent, so a commit that
  // edits the rules is already judged by the new ones.
  auto rules = commit_attribute_rules(repository, tree.get(), commit);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // Unlike the attributes, an ignore file that is missing or cannot be read arrives as empty text
  // and does not refuse the commit.
  const IgnoreRules ignore =
      parse_ignore_rules(read_tree_text(repository, tree.get(), kIgnoreFile));

  std::vector<IngestEntry> entries;
  // Gathered over the whole diff, so the report gets a single note for the commit and not one for
  // each path.
  std::vector<std::string> tickets;
  const std::size_t deltas = git_.diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_.diff_get_delta(diff.get(), i);
    if (delta == nullptr) continue;
    const char* old_path = delta->old_file.path;
    const char* new_path = delta->new_file.path;
    // A crafted tree may name `..`, an absolute path or the store itself: the whole commit is
    // refused, since leaving the path out would mint a version that differs from the commit.
    for (const char* raw : {old_path, new_path}) {
      if (raw == nullptr) continue;
      if (auto valid = codec::validate_repo_path(raw); !valid) {
        return std::unexpected(
            cli_error(fmt::format("commit {}: {}", c, valid.error().backend_message())));
      }
    }
    switch (delta->status) {
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_RENAMED:
      case GIT_DELTA_COPIED:
      case GIT_DELTA_TYPECHANGE: {
        // A rename is two entries, the removal of the old path and then the content at the new
        // one: moving a to b gives a delete of a followed by an entry for b. When both names are
        // equal there is nothing to remove, and a delete would be wrong.
        if (delta->status == GIT_DELTA_RENAMED && old_path != nullptr &&
            (new_path == nullptr || std::string_view(old_path) != new_path)) {
          const std::filesystem::path gone = native_path(old_path);
          if (!note_ticket_path(tickets, gone)) {
            entries.emplace_back(IngestDelete{gone.generic_string()});
          }
        }
        if (new_path == nullptr) break;
        const std::filesystem::path path = native_path(new_path);
        // Comes before the ignore rules, so a ticket path is reported even when those rules match
        // it.
        if (note_ticket_path(tickets, path)) break;
        const std::string text = codec::to_slash_path(path.generic_string());
        // An ignored path gives no entry at all, so the version keeps the base's entry if there is
        // one.
        if (match_path_rules(ignore, text).kind == RuleMatch::Kind::kMatched) break;
        if (auto added = add_changed_path(commit, *delta, text, *rules, base, entries); !added) {
          return std::unexpected(std::move(added.error()));
        }
        break;
      }
      // Ignore rules are consulted for content only; a deletion goes through even for a path they
      // match.
      case GIT_DELTA_DELETED: {
        if (old_path == nullptr) break;
        const std::filesystem::path gone = native_path(old_path);
        if (!note_ticket_path(tickets, gone)) {
          entries.emplace_back(IngestDelete{gone.generic_string()});
        }
        break;
      }
      default:
        break;
    }
  }
  if (!tickets.empty()) {
    report_.notes.push_back(fmt::format(
        "commit {}: left {} ticket path(s) out of the ingest, since tickets never travel through "
        "git (ADR 0098 §8): {}",
        c, tickets.size(), joined_paths(tickets)));
  }
  return entries;
}

// Chooses between storing new bytes, reusing the object the base already holds, and refusing. The
// order matters: a path new to the base has nothing to protect and is stored at once, while a held
// path must pass the sealing, publication and demotion checks before its entry may be replaced.
std::expected<void, CliError> IngestPass::add_changed_path(const std::string& commit,
                                                           const git_diff_delta& delta,
                                                           const std::string& path,
                                                           const codec::AttributeRules& rules,
                                                           const codec::ManifestMap& base,
                                                           std::vector<IngestEntry>& entries) {
  const std::string c = short_sha(commit);
  // A submodule entry names a commit and has no blob in this repository, so it is noted and
  // skipped before the lookup, which would otherwise fail the whole commit.
  if (delta.new_file.mode == GIT_FILEMODE_COMMIT) {
    report_.notes.push_back(
        fmt::format("commit {}: skipped non-blob entry at {} (submodule?)", c, path));
    return {};
  }
  git_blob* found = nullptr;
  if (const int rc = git_.blob_lookup(&found, mirror_.repo.get(), &delta.new_file.id); rc != 0) {
    return std::unexpected(mirror_error_from_git(git_, rc));
  }
  const core::GitBlob blob(found);
  const auto* start = static_cast<const std::uint8_t*>(git_.blob_rawcontent(blob.get()));
  // Copied out, since the blob is released at the end of this call while the entry lives on until
  // minting.
  codec::Bytes bytes(start, start + static_cast<std::size_t>(git_.blob_rawsize(blob.get())));

  const RuleVisibility rule = path_rule_visibility(rules, path);
  const auto held = base.find(path);
  if (held == base.end()) {
    // A new path is never published by the ingest.
    entries.emplace_back(IngestStore{path, std::move(bytes), rule.visibility, false});
    return {};
  }
  const codec::ManifestEntry& before = held->second;
  // git gains a path the mirror never carried while the repository holds it sealed: whoever
  // pushed it never saw what they overwrite.
  const bool new_to_git = delta.status == GIT_DELTA_ADDED || delta.status == GIT_DELTA_RENAMED ||
                          delta.status == GIT_DELTA_COPIED;
  // An internal path passes even when git adds it anew; the checks below still apply to it.
  if (new_to_git && !before.visibility.is_internal()) {
    return std::unexpected(cli_error(fmt::format(
        "commit {}: git edit would clobber sealed content at {} — the mirror never held this "
        "path; refusing",
        c, path)));
  }

  // Asked once per path: whether the object the path holds now is published.
  const codec::CodecResult<bool> published =
      core::object_is_published(workspace_.engine, before.address);
  // True only if the rule publishes the path and the object it holds now is already published. A
  // path whose rule publishes but whose object is not yet published stays unpublished, so the
  // ingest carries publication over and never starts it. An object that is not found counts as
  // unpublished; another failure refuses, but only where the rule publishes.
  bool was_published = false;
  if (rule.published) {
    if (published) {
      was_published = *published;
    } else if (!is_not_found(published.error())) {
      return std::unexpected(cli_error(fmt::format(
          "commit {}: cannot tell whether {} was already published, so ingesting it would "
          "silently unpublish it — {}",
          c, path, codec::codec_error_display(published.error()))));
    }
  }

  // Three outcomes: an object with its seal goes through the full comparison, one that is present
  // but not readable refuses, and a failed read falls through to the entry's own record below.
  auto read = read_object_for_mirror(workspace_, before.address);
  if (read) {
    if (std::holds_alternative<MirrorObjectNotReadable>(*read)) {
      return std::unexpected(cli_error(fmt::format(
          "commit {}: git edit would clobber sealed content at {} — the mirror never held this "
          "path; refusing",
          c, path)));
    }
    const MirrorObject& object = std::get<MirrorObject>(*read);
    if (auto kept = demotion_check(c, path, &object.visibility, before.visibility, rule); !kept) {
      return kept;
    }
    // Stricter than the check above: the object was read, so its publication state is needed for
    // the comparison that follows, and here even "not found" refuses, whatever the rule says.
    if (!published) {
      return std::unexpected(cli_error(fmt::format(
          "commit {}: cannot tell whether {} is already published, so reusing its object could "
          "silently unpublish it — {}",
          c, path, codec::codec_error_display(published.error()))));
    }
    // Reuse needs the same bytes, the same visibility and the same publication state. A change of
    // file mode alone meets the first condition. If the object is published but the rule no longer
    // publishes the path, the two flags are true and false, so the bytes are stored again,
    // unpublished.
    if (object.bytes == bytes && visibility_equal(object.visibility, rule.visibility) &&
        *published == was_published) {
      // The entry takes the visibility the object is sealed under, which the line above found
      // equal to the rule's, so an entry that recorded something else is brought into line.
      entries.emplace_back(
          IngestReuse{path, codec::ManifestEntry{before.address, object.visibility}});
      return {};
    }
  }
  // An object that cannot be read leaves the entry's own record to weigh: it is never widened.
  if (auto kept = demotion_check(c, path, nullptr, before.visibility, rule); !kept) return kept;
  // Reached by changed content and by held objects that could not be read; the new seal follows
  // the rule, and the earlier publication carries over.
  entries.emplace_back(IngestStore{path, std::move(bytes), rule.visibility, was_published});
  return {};
}

}  // namespace

// Runs one pass from the last known git main to its present tip. A mirror without a main branch
// gives an empty optional, which is success and differs from a report in which nothing was
// ingested.
std::expected<std::optional<MainIngestReport>, CliError> ingest_git_main(Workspace& workspace,
                                                                         GitMirror& mirror,
                                                                         FerryReport& report,
                                                                         bool adopt_absent) {
  const std::optional<std::string> tip = mirror_main(mirror);
  if (!tip) return std::optional<MainIngestReport>{};
  // The list has to run parents first, because ingest() refuses a commit whose parent has no mark
  // yet.
  auto commits = commits_to_ingest(mirror, *tip, mirror.state.git_main);
  if (!commits) return std::unexpected(mirror_error_from_text(commits.error()));

  MainIngestReport out;
  const std::optional<Oid> working = workspace.working_slot.kind == WorkingSlot::Kind::kWorking
                                         ? std::optional<Oid>(workspace.working_slot.version)
                                         : std::nullopt;
  // Resolved before the pass mints anything, so the report names the change the workspace stood on
  // beforehand. It is resolved from nullopt when the slot holds no working version.
  out.primary = resolve_change(workspace, working);
  IngestPass pass(workspace, mirror, report, adopt_absent, out.ingested);
  for (const std::string& commit : *commits) {
    // One failing commit gives up the whole pass: the versions minted for earlier commits are
    // retired too, and a failure to retire them is joined to the first error.
    if (auto taken = pass.take(commit); !taken) {
      return std::unexpected(
          with_rollback_failure(std::move(taken.error()), mark_abandoned(workspace, out.ingested)));
    }
  }
  // The pass's versions reach disk together: a run killed half way leaves the position as it
  // was, not on a half-ingested head whose missing files the next capture would record as the
  // user's deletions.
  if (!out.ingested.empty()) {
    if (auto persisted = persist_position(workspace); !persisted) {
      return std::unexpected(with_rollback_failure(std::move(persisted.error()),
                                                   mark_abandoned(workspace, out.ingested)));
    }
  }
  // Looked up after the loop, because the tip's mark may have been added by this very pass.
  out.main_version = core::version_for_sha(mirror.marks, *tip);
  return out;
}

// Mints one version and persists the position straight away, for a caller that records a single
// change. The pass above calls mint_ingested_change directly instead, so that its versions are
// written together.
std::expected<Oid, CliError> record_ingested_change(Workspace& workspace,
                                                    const codec::ManifestMap& base,
                                                    std::span<const IngestEntry> entries,
                                                    std::vector<Oid> parents, std::string message,
                                                    bool is_signed) {
  auto minted = mint_ingested_change(workspace, base, entries, std::move(parents),
                                     std::move(message), is_signed);
  if (!minted) return minted;
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return *minted;
}

// Applies the entries in order to a copy of the base, so a later entry for a path overrides an
// earlier one and unnamed paths keep their entry. A base of a and b with a delete of a and a store
// of c gives b and c. The position is not persisted here; the caller must do that.
std::expected<Oid, CliError> mint_ingested_change(Workspace& workspace,
                                                  const codec::ManifestMap& base,
                                                  std::span<const IngestEntry> entries,
                                                  std::vector<Oid> parents, std::string message,
                                                  bool is_signed) {
  codec::ManifestMap manifest = base;
  for (const IngestEntry& entry : entries) {
    if (const auto* store = std::get_if<IngestStore>(&entry)) {
      // The content is stored before the version is built, since the manifest needs its address. A
      // failure here returns before a version exists.
      auto address = core::store_file_content(workspace.engine, store->bytes, store->visibility,
                                              store->published);
      if (!address) return std::unexpected(cli_error_from_codec(address.error()));
      manifest.insert_or_assign(store->path, codec::ManifestEntry{*address, store->visibility});
    } else if (const auto* reuse = std::get_if<IngestReuse>(&entry)) {
      manifest.insert_or_assign(reuse->path, reuse->entry);
    } else {
      // Erasing a path the manifest lacks does nothing, so a deletion of something that was never
      // taken in is harmless.
      manifest.erase(std::get<IngestDelete>(entry).path);
    }
  }
  core::VersionContent content{std::move(parents), std::move(message), std::move(manifest)};
  // The ingest pass asks for the unsigned form. Its id then depends on the content alone, which is
  // what lets leave_abandoned_set meet a retired id again.
  auto minted = is_signed ? core::add_version_default(workspace.engine, std::move(content))
                          : core::import_foreign_version(workspace.engine, std::move(content));
  if (!minted) return std::unexpected(cli_error_from_codec(minted.error()));
  return *minted;
}

// Missing, not a file, unreadable and not valid UTF-8 all come back as empty text. Use it only
// where those cases may be treated alike.
std::string read_tree_text(git_repository* repository, const git_tree* tree,
                           std::string_view name) {
  auto text = tree_entry_text(repository, tree, name);
  if (!text || !*text) return {};
  return std::move(**text);
}

// Pairs the two answers the rules give for a path, so the caller weighs visibility and publication
// from the same rule set.
RuleVisibility path_rule_visibility(const codec::AttributeRules& rules, std::string_view path) {
  return {codec::visibility_for_path(rules, path), codec::path_is_published(rules, path)};
}

// Compares the tier first, then only the detail that tier carries: the reveal time for embargoed,
// the holders for restricted. Two restricted values, one for bob and one for bob and carol, are
// unequal although neither is narrower than the other.
bool visibility_equal(const codec::Visibility& a, const codec::Visibility& b) {
  if (a.tier() != b.tier()) return false;
  if (a.is_embargoed()) return a.reveal_at() == b.reveal_at();
  if (a.is_restricted()) return a.holders() == b.holders();
  return true;
}

// Relies on the tier values rising from the widest to the narrowest, so reordering that enum would
// change what demotion_check refuses. Equal tiers are never narrower, whatever their holders or
// reveal times.
bool visibility_narrower(const codec::Visibility& x, const codec::Visibility& r) {
  return static_cast<int>(x.tier()) > static_cast<int>(r.tier());
}

}  // namespace varn::work
