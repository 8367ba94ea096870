/*
 * Gives the mirror passes their shared small steps: retiring versions, filtering version lists
 * against the graph, mapping git parents through the marks, comparing manifest entries, and
 * building paths and messages. The functions keep no state between calls and work on the engine,
 * marks or maps handed in. Only mark_abandoned changes the workspace. The ferry run calls it when
 * a fold fails and gives its outcome to with_rollback_failure, so the caller sees the fold's error
 * first.
 */
#include "varn-work/ferry/bookkeeping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "varn-codec/change_node.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/sshsig.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<void, CliError> mark_abandoned(Workspace& workspace,
                                             std::span<const codec::Oid> versions) {
  if (versions.empty()) return {};
  // Loaded before a head is touched, so a failed load leaves the engine as it was. The save below
  // then extends the earlier entries instead of replacing them.
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error_from_codec(abandoned.error()));
  // Expects parents listed before their children. For b then c, going forwards would reach b while
  // c still stands on it, when b is not yet a head.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    (void)workspace.engine.try_remove_head(*it);
    // Joins the set whatever the head removal answered, since that result is discarded.
    abandoned->insert(*it);
  }
  if (auto saved = core::save_abandoned(workspace.layout, *abandoned); !saved)
    return std::unexpected(cli_error(fmt::format("write abandoned: {}", saved.error().message())));
  return persist_position(workspace);
}

std::optional<std::string> allowed_signer_line(const codec::IdentityKeypair* keypair,
                                               std::string_view identity_name) {
  if (keypair == nullptr) return std::nullopt;
  auto line = identity::openssh_public_key_text(keypair->public_key,
                                                fmt::format("{}@varn.invalid", identity_name));
  // The reason is dropped here: a caller cannot tell this from having no keypair.
  if (!line) return std::nullopt;
  return std::move(*line);
}

std::expected<std::string, std::string> sign_commit_buffer(const codec::IdentityKeypair* keypair,
                                                           std::string_view commit_text) {
  if (keypair == nullptr)
    return std::unexpected(std::string("no identity keypair — run `varn keygen` to generate one"));
  // Views the text in place, so the signature covers exactly these bytes; a commit written with
  // any other text would not verify.
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(commit_text.data()), commit_text.size());
  // Git checks commit signatures under this same namespace, and a signature made under another one
  // is rejected.
  auto signature = identity::sshsig_sign(*keypair, "git", bytes);
  if (!signature) return std::unexpected(identity::identity_error_display(signature.error()));
  return std::move(*signature);
}

std::vector<codec::Oid> on_main_lineage(const core::Engine& engine,
                                        std::span<const codec::Oid> versions, const codec::Oid& p) {
  std::vector<codec::Oid> kept;
  for (const codec::Oid& version : versions) {
    // graph_reaches counts the version itself, so P goes too.
    if (!engine.graph_reaches(version, p)) kept.push_back(version);
  }
  return kept;
}

std::vector<codec::Oid> versions_named(const core::Engine& engine,
                                       std::span<const codec::Oid> versions,
                                       std::string_view name) {
  std::vector<codec::Oid> kept;
  for (const codec::Oid& version : versions) {
    // Both must be present. An unsigned version stays out even when its change id matches the
    // name.
    if (!engine.graph_signature(version) || !engine.graph_author_key(version)) continue;
    const auto change = engine.graph_change_id(version);
    // The version id is only a fallback: a version that has a change id is not found by its
    // version id.
    const std::string key = change ? codec::hex_encode(*change) : codec::hex_encode(version);
    if (key == name) kept.push_back(version);
  }
  return kept;
}

ParentVersions parent_versions_of_commit(std::span<const std::string> parent_ids,
                                         const core::MirrorMarks& marks) {
  ParentVersions out;
  for (const std::string& id : parent_ids) {
    std::string lower = id;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (const auto version = core::version_for_sha(marks, lower)) {
      out.versions.push_back(*version);
    } else {
      // An unmapped parent leaves no gap in the list, so with one missing the indexes no longer
      // line up with parent_ids.
      out.missing = true;
    }
  }
  return out;
}

bool entry_differs_outside_tickets(std::string_view path, const codec::ManifestMap& a,
                                   const codec::ManifestMap& b) {
  // Asked before the lookups, so a ticket path answers false even when it is in one map only.
  if (ticket::tickets_dir(path)) return false;
  const auto in_a = a.find(std::string(path));
  const auto in_b = b.find(std::string(path));
  const bool has_a = in_a != a.end();
  const bool has_b = in_b != b.end();
  if (has_a != has_b) return true;
  if (!has_a) return false;
  // Exact equality of the seal: a restricted holder list differs by length or by any element in
  // order, an embargo by its reveal time.
  return !(in_a->second == in_b->second);
}

bool note_ticket_path(std::vector<std::string>& ticket_paths, const std::filesystem::path& path) {
  // The empty check comes first because an empty path has no first component to dereference.
  // Comparing a whole component keeps `tickets.md` out.
  if (path.empty() || *path.begin() != "tickets") return false;
  ticket_paths.push_back(codec::utf8_lossy(path.native()));
  return true;
}

std::filesystem::path native_path(std::string_view slash_path) {
  std::filesystem::path out;
  std::size_t pos = 0;
  // The root is set here because the loop sees a leading slash only as an empty part, which it
  // skips.
  if (slash_path.starts_with('/')) out = "/";
  bool first = true;
  // The bound includes size() so that an empty text or a trailing slash gives one last empty part,
  // which is skipped. Then pos becomes size() + 1 and the loop ends.
  while (pos <= slash_path.size()) {
    std::size_t end = slash_path.find('/', pos);
    if (end == std::string_view::npos) end = slash_path.size();
    const std::string_view part = slash_path.substr(pos, end - pos);
    pos = end + 1;
    // Skipping leaves `first` set, so in `/./x` the dot still arrives as the first part; the
    // leading-slash test below is what drops it.
    if (part.empty()) continue;
    // Only a leading `.` of a relative path stays, as the path's first component.
    const bool keep_dot = first && !slash_path.starts_with('/') && slash_path.starts_with(".") &&
                          (slash_path.size() == 1 || slash_path[1] == '/');
    first = false;
    if (part == "." && !keep_dot) continue;
    out /= std::string(part);
  }
  return out;
}

std::string joined_paths(std::span<const std::string> paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ", ";
    out += codec::cage_control_chars(path);
  }
  return out;
}

std::string unloadable_parent_error(std::string_view commit, const codec::Oid& parent) {
  return fmt::format(
      "commit {}: mapped varn parent {} has no loadable tree — refusing to mint a delta-only "
      "change that would read as a tree wipe (#307); if the parent was pruned, delete "
      ".varn/git-mirror/marks to rebuild the spine from trailers",
      commit.substr(0, 12), codec::oid_short_hex(parent));
}

CliError with_rollback_failure(CliError primary, const std::expected<void, CliError>& rollback) {
  // In the ferry run the roll-back is an argument expression, so it has already run on entry; this
  // function only words the outcome.
  if (rollback) return primary;
  primary.message = fmt::format("{}\n(rolling back this pass's ingested changes also failed: {})",
                                primary.message, rollback.error().message);
  return primary;
}

// The keys are version ids, not change ids, so two versions of one change get an entry each.
std::map<codec::Oid, std::uint64_t> graph_versions_by_change(const core::Engine& engine) {
  std::map<codec::Oid, std::uint64_t> generations;
  // Needs parents to come before children: a parent met later would not be in the map yet and
  // would count as absent.
  for (const codec::ChangeNode* node : engine.graph_topo_order()) {
    std::uint64_t generation = 0;
    for (const codec::Oid& parent : node->parents) {
      // Takes the maximum over the parents found: parents at 1 and 2 offer 2 and 3, so the merge
      // gets 3.
      if (const auto found = generations.find(parent); found != generations.end())
        generation = std::max(generation, found->second + 1);
    }
    generations.insert_or_assign(node->version_id, generation);
  }
  return generations;
}

}  // namespace varn::work
