/*
 * Reads and rewrites the mirror's small text files and answers questions from them. Readers turn a
 * missing or malformed file into an empty result, while writers hand back the text of what failed.
 * load_mirror_view captures the tree, diffs it and passes the rows to mirror_commit_lookup, which
 * compares them with what the checkout's `main` holds. A `wip` change is a whole-file cycle: load
 * the records, upsert one in memory, then save the list.
 */
#include "varn-work/sync/git_mirror_state.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <system_error>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"

#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/git/checkout.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/policy/signing_hazard.hpp"
#include "varn-work/settings/ledger.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::filesystem::path mirror_dir(const Workspace& workspace) {
  return core::git_mirror_path(workspace.layout);
}

std::optional<codec::Oid> load_git_mirror_state(const Workspace& workspace) {
  const std::filesystem::path dir = mirror_dir(workspace);
  const auto state = core::parse_mirror_state(core::read_text_or_empty(dir / "state"));
  if (!state || !state->git_main) return std::nullopt;
  const auto marks = core::parse_mirror_marks(core::read_text_or_empty(dir / "marks"));
  if (!marks) return std::nullopt;
  return core::version_for_sha(*marks, *state->git_main);
}

std::expected<std::optional<LandedContent>, CliError> load_mirror_view(Workspace& workspace) {
  // Capturing the tree is the costly part: a tree without a checkout `main` never pays it.
  if (!git_main_commit(workspace.root / ".varn")) return std::optional<LandedContent>{};
  // A probe leaves the stat cache as it found it.
  auto capture = capture_tree(workspace.root, workspace.layout, true, CaptureBytes::kDigestsOnly);
  if (!capture) return std::unexpected(cli_error(std::move(capture.error().message)));
  auto rows = working_change_diff(workspace, *capture);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The lookup reads the checkout `main` again, so the commit it names is the one it compared
  // with; the check at the top only decides whether to capture.
  return mirror_commit_lookup(*rows, workspace);
}

std::optional<LandedContent> mirror_commit_lookup(std::span<const PathChange> rows,
                                                  const Workspace& workspace) {
  const auto main = git_main_commit(workspace.root / ".varn");
  if (!main) return std::nullopt;
  std::vector<std::string> paths;
  // Grows in step with `paths`, so index i means the same row in `paths`, `examined` and the
  // digests. The pointers lead into `rows` and last only as long as the caller's data.
  std::vector<const PathChange*> examined;
  for (const PathChange& row : rows) {
    if (row.delta_class != DeltaClass::kModified) continue;
    paths.push_back(row.path);
    examined.push_back(&row);
  }
  const auto digests = checkout_main_blob_digests(*main, paths);
  if (!digests) return std::nullopt;
  std::uint64_t matching = 0;
  // With three modified rows of which two match, the result carries 2 of 3; rows skipped above
  // count in neither number.
  for (std::size_t i = 0; i < examined.size(); ++i) {
    if ((*digests)[i] == examined[i]->address) ++matching;
  }
  if (matching == 0) return std::nullopt;
  return LandedContent{short_sha(main->commit), matching, examined.size()};
}

std::optional<MirrorMarks> load_mirror_marks(const std::filesystem::path& store_dir) {
  auto bytes = core::read_with_retry(store_dir / "git-mirror" / "marks");
  if (!bytes) return std::nullopt;
  // Bytes that are not UTF-8 are replaced rather than refused here, so it is left to the parser to
  // accept or reject the text; its error is dropped.
  auto marks = core::parse_mirror_marks(codec::utf8_lossy(codec::as_text(*bytes)));
  if (!marks) return std::nullopt;
  return std::move(*marks);
}

std::expected<void, std::string> save_mirror_records(const std::filesystem::path& dir,
                                                     const MirrorMarks& marks,
                                                     const MirrorState& state,
                                                     const codec::KeyValues& config) {
  // Marks go first because load_git_mirror_state looks the state's commit up in them: a state
  // written ahead of its marks could name a commit they do not know yet.
  if (auto written = core::write_mirror_file(dir / "marks", core::format_mirror_marks(marks));
      !written) {
    return written;
  }
  if (auto written = core::write_mirror_file(dir / "state", core::format_mirror_state(state));
      !written) {
    return written;
  }
  return core::write_mirror_key_values(dir / "config", config);
}

std::string change_key(const Workspace& workspace, const codec::Oid& version) {
  // A rewrite can carry the change id of the version it replaces, and then finds the same pull
  // request and records.
  if (const auto change = workspace.engine.graph_change_id(version))
    return codec::hex_encode(*change);
  return codec::hex_encode(version);
}

std::optional<std::uint64_t> pr_number_for(const Workspace& workspace, const codec::Oid& version) {
  return pr_for_change(load_pr_map(workspace.store_dir), change_key(workspace, version));
}

std::vector<WipRecord> load_wip(const std::filesystem::path& dir) {
  std::vector<WipRecord> records;
  // The four text fields are taken by position, in the order format_wip_records lays them down, so
  // the two must change together.
  for (WipEntry& entry : parse_wip_ledger(core::read_text_or_empty(dir / "wip"))) {
    records.push_back({std::move(entry.fields[0]), std::move(entry.fields[1]),
                       std::move(entry.fields[2]), std::move(entry.fields[3]), entry.number,
                       std::move(entry.sixth)});
  }
  return records;
}

std::expected<std::string, std::string> format_wip_records(const std::vector<WipRecord>& records) {
  std::vector<WipEntry> entries;
  entries.reserve(records.size());
  for (const WipRecord& record : records)
    entries.push_back(
        {{record.change, record.dock, record.sha, record.version}, record.round, record.lane});
  return write_wip_ledger(entries);
}

std::expected<void, std::string> save_wip(const std::filesystem::path& dir,
                                          const std::vector<WipRecord>& records) {
  // The whole text is built before the file is touched, so one refused record leaves the old `wip`
  // in place.
  auto text = format_wip_records(records);
  if (!text) return std::unexpected(std::move(text.error()));
  return core::write_mirror_file(dir / "wip", *text);
}

void upsert_wip_record(std::vector<WipRecord>& records, WipRecord record) {
  // Commit, version and round play no part in the match, so a new round replaces the old one.
  // `record` must not be moved from until the erase is done.
  std::erase_if(records, [&record](const WipRecord& old) {
    return old.change == record.change && old.dock == record.dock && old.lane == record.lane;
  });
  records.push_back(std::move(record));
}

}  // namespace varn::work
