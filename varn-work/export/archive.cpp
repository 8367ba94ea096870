#include "varn-work/export/archive.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "varn-codec/utf8.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/position/captured_destination.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/position/version_trees.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

std::string archive_shown(std::string_view text) {
  return needs_caging(text) ? cage_control_chars(text) : std::string(text);
}

// Content anyone may not read: sealed to named holders or under embargo, and not published. An
// answer that cannot be had counts as narrow.
bool archive_member_narrow(const Workspace& workspace, const codec::ManifestEntry& entry) {
  if (entry.visibility.is_internal()) return false;
  auto published = core::object_is_published(workspace.engine, entry.address);
  return !published || !*published;
}

// A file the next capture would take in gets the tarball's own rule, usually `internal`: the
// plaintext of narrower content must not reach everyone that way, whichever working tree over
// this store takes it in.
std::expected<void, CliError> refuse_captured_plaintext(
    const std::expected<WrittenDestination, std::string>& where, const std::string& output,
    const std::vector<std::string>& narrow) {
  if (narrow.empty()) return {};
  if (!where) return std::unexpected(cli_error(where.error()));
  if (where->kind != WrittenDestination::Kind::kCaptured) return {};
  std::string paths;
  for (const std::string& path : narrow) {
    if (!paths.empty()) paths += ", ";
    paths += archive_shown(codec::to_slash_path(path));
  }
  return std::unexpected(cli_error(fmt::format(
      "refusing to write {} inside {}: it would hold {} path(s) sealed narrower than internal ({}) "
      "as plain bytes, and the next capture would record that file under its own rule — write it "
      "outside the working tree, or leave those paths out with a pathspec",
      archive_shown(output), captured_tree_phrase(*where), narrow.size(), paths)));
}

// What an entry of this mode is, for a refusal; none for a regular file.
std::optional<std::string_view> archive_unreplaceable_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// The archive is renamed over its name, which would put a regular file in place of a device, a
// named pipe or a directory (`/dev/null`, run as root), or of a link to one (`/dev/stdout`): such
// a name is refused before anything is read. A link to a regular file, or to nothing, gives way
// to the archive as a missing name does; it is never written through. A name whose directory is
// missing gets, before the tree is read, the answer its write would get after.
std::expected<void, CliError> refuse_unreplaceable_output(const std::string& output) {
  if (output.empty()) {
    return std::unexpected(
        cli_error("refusing to write an archive to an empty file name — name the file to write"));
  }
  const auto refuse = [&](std::string_view what) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to write {}: it {}, and an archive only ever creates or replaces a regular "
        "file — name a file to write",
        archive_shown(output), what)));
  };
  const std::filesystem::path path(output);
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return refuse("names a directory");
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
      struct stat parent {};
      if (::stat(dir.c_str(), &parent) == 0) return {};
      return std::unexpected(
          cli_error(fmt::format("write {}: {}", archive_shown(output), std::strerror(errno))));
    }
    return std::unexpected(
        cli_error(fmt::format("write {}: {}", archive_shown(output), std::strerror(err))));
  }
  if (!S_ISLNK(at.st_mode)) {
    if (const auto kind = archive_unreplaceable_kind(at.st_mode)) {
      return refuse(fmt::format("is {}", *kind));
    }
    return {};
  }
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return refuse(fmt::format("is a link that cannot be followed ({})", std::strerror(errno)));
  }
  if (const auto kind = archive_unreplaceable_kind(target.st_mode)) {
    return refuse(fmt::format("is a link to {}", *kind));
  }
  return {};
}

}  // namespace

std::string archive_report_text(const ArchiveTally& tally) {
  std::string out;
  for (const std::string& path : tally.burned) {
    fmt::format_to(std::back_inserter(out), "  {:<32}' burned (bytes destroyed — ADR 0038)\n",
                   archive_shown(codec::to_slash_path(path)));
  }
  const std::uint64_t unread = tally.kept - tally.members;
  const std::uint64_t burned = tally.burned.size();
  if (unread > burned) {
    fmt::format_to(std::back_inserter(out),
                   "  ({} sealed path(s) omitted — not readable by {}; request a grant to access "
                   "them)\n",
                   unread - burned, archive_shown(tally.identity));
  }
  const std::string_view noun = tally.pathspec.empty() ? "path(s)" : "selected path(s)";
  const std::string count = tally.members == tally.kept
                                ? fmt::format("{} {}", tally.members, noun)
                                : fmt::format("{} of {} {}", tally.members, tally.kept, noun);
  fmt::format_to(std::back_inserter(out), "wrote {}: {} at {} ({}), as {}",
                 archive_shown(tally.output), count, tally.version_hex8, human_size(tally.size),
                 archive_shown(tally.identity));
  if (tally.members < tally.kept) {
    fmt::format_to(std::back_inserter(out), "; {} not readable, so the archive is partial", unread);
  }
  if (!tally.pathspec.empty()) {
    std::string entries;
    for (const std::string& entry : tally.pathspec) {
      if (!entries.empty()) entries += ", ";
      entries += archive_shown(entry);
    }
    fmt::format_to(std::back_inserter(out),
                   "; the pathspec {} left out {} of the change's {} path(s) — by request, not "
                   "unreadable",
                   entries, tally.total - tally.kept, tally.total);
  }
  out += '\n';
  return out;
}

std::expected<std::string, CliError> write_archive(Workspace& workspace,
                                                   const ArchiveRequest& request) {
  std::string prefix;
  if (request.prefix) {
    auto checked = check_prefix(*request.prefix);
    if (!checked) return std::unexpected(cli_error(std::move(checked.error())));
    prefix = std::move(*checked);
  }
  // The output is judged before anything is read: the store's own files first, then what stands
  // at the name.
  if (request.output.empty()) {
    return std::unexpected(std::move(refuse_unreplaceable_output(request.output).error()));
  }
  // Judged before anything is read; a `.varnignore` that cannot be read matters only when the
  // archive turns out to hold narrow content.
  const auto where =
      judge_written_destination(working_trees_over_store(workspace.root, workspace.layout),
                                workspace.layout.store_dir, request.output);
  if (where && where->kind == WrittenDestination::Kind::kSharedMetadata) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to write {} inside the repository's `.varn` or `.git` directory: an archive "
        "must never replace the store's own files — write it outside the repository",
        archive_shown(request.output))));
  }
  if (auto refused = refuse_unreplaceable_output(request.output); !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  std::optional<codec::Oid> chosen;
  if (request.selector) {
    auto one = require_one_change(workspace, *request.selector, kArchiveWhy);
    if (!one) return std::unexpected(std::move(one.error()));
    chosen = *one;
  }
  auto version = version_or_working(workspace, chosen);
  if (!version) return std::unexpected(std::move(version.error()));
  auto read = read_tree_at_version(workspace, *version);
  if (!read) return std::unexpected(std::move(read.error()));
  std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(*version);
  if (!manifest) {
    return std::unexpected(cli_error(
        fmt::format("{} names no recorded change", render_detail::hex8(version->span()))));
  }

  // Every entry is tried against every path: each must match something on its own.
  const Pathspec& spec = request.pathspec;
  std::unique_ptr<bool[]> hit(new bool[spec.entries.size()]());
  std::set<std::string_view> kept;
  for (const auto& [path, entry] : *manifest) {
    if (spec.empty()) {
      kept.insert(path);
      continue;
    }
    const std::string slash = codec::to_slash_path(path);
    bool any = false;
    for (std::size_t k = 0; k < spec.entries.size(); ++k) {
      if (pathspec_entry_matches(spec.entries[k], slash)) hit[k] = any = true;
    }
    if (any) kept.insert(path);
  }
  if (auto refused = pathspec_entries_unmatched_refusal(spec, {hit.get(), spec.entries.size()})) {
    return std::unexpected(cli_error(std::move(*refused)));
  }

  std::vector<ArchiveMember> members;
  std::vector<std::string> narrow;
  for (const auto& [path, bytes] : read->rows) {
    if (!kept.contains(path)) continue;
    const auto entry = manifest->find(path);
    const bool is_narrow =
        entry == manifest->end() || archive_member_narrow(workspace, entry->second);
    members.push_back({prefix.empty() ? path : prefix + "/" + path, bytes,
                       is_narrow ? MemberAccess::kOwnerOnly : MemberAccess::kUsual});
    if (is_narrow) narrow.push_back(path);
  }
  if (auto refused = refuse_captured_plaintext(where, request.output, narrow); !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  auto archive = write_ustar(members);
  if (!archive) return std::unexpected(cli_error(std::move(archive.error())));
  auto wrapped = wrap_archive(request.format, std::move(*archive));
  if (!wrapped) return std::unexpected(cli_error(std::move(wrapped.error())));
  const WrittenFileAccess access =
      narrow.empty() ? WrittenFileAccess::kUsual : WrittenFileAccess::kOwnerOnly;
  const std::string_view bytes(reinterpret_cast<const char*>(wrapped->data()), wrapped->size());
  if (auto written = replace_file_atomically(request.output, bytes, LinkAtPath::kReplace, access);
      !written) {
    return std::unexpected(
        cli_error(fmt::format("write {}: {}", archive_shown(request.output), written.error())));
  }

  ArchiveTally tally;
  tally.output = request.output;
  std::set<std::string> burned;
  for (auto& [path, address] : core::burned_manifest_entries(workspace.engine, *version)) {
    burned.insert(std::move(path));
  }
  for (const auto& [path, entry] : *manifest) {
    if (kept.contains(path) && burned.contains(path)) tally.burned.push_back(path);
  }
  tally.members = members.size();
  tally.kept = kept.size();
  tally.total = manifest->size();
  tally.version_hex8 = render_detail::hex8(version->span());
  tally.size = wrapped->size();
  tally.identity = workspace.identity_name;
  for (const PathspecEntry& entry : spec.entries) tally.pathspec.push_back(entry.text);
  return archive_report_text(tally);
}

}  // namespace varn::work
