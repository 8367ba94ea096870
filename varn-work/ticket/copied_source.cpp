/*
 * Decides whether bytes read from a file on disk may be copied into a ticket file.
 * locate_copied_source has to run while the descriptor is still open; it records the typed path,
 * the file actually opened and, for a file with several names, its device and inode.
 * copied_tree_paths turns that record into the repository paths that hold those bytes.
 * check_copied_tier joins the steps: metadata is refused first, then the paths are found, then
 * their seals are compared with the destination's. The first refusal ends the check, and a tree
 * that cannot be searched counts as a refusal too.
 */
#include "varn-work/ticket/copied_source.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "varn-codec/path_order.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-work/position/captured_destination.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;

// The file an open descriptor reads, by the name the kernel keeps for it.
struct OpenedName {
  bool told = false;             // the kernel said; without it the caller follows names itself
  std::optional<fs::path> path;  // none for what has no name on a file system (a pipe, a socket)
};

// The default result, with told false, sends the caller back to following the name itself. told
// without a path means the kernel answered but nothing in a tree can be judged: a pipe reads as
// something like pipe:[123], which has no leading slash.
OpenedName opened_file_name(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  char buffer[PATH_MAX];
  const ssize_t got = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink neither ends the text with a zero nor reports truncation, so got is the only length
  // there is, and an answer that fills the buffer may have been cut short. That counts as no
  // answer rather than as a wrong path.
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buffer) return {};
  const std::string_view name(buffer, static_cast<std::size_t>(got));
  // A file removed since it was opened keeps no tree path either.
  if (!name.starts_with('/') || name.ends_with(" (deleted)")) return {true, std::nullopt};
  return {true, fs::path(std::string(name))};
}

// The rule travels with the seal so that a refusal can say what gave it.
struct SealOfPath {
  codec::Seal seal;
  const codec::AttributeRule* rule = nullptr;  // none: no rule names the path
};

SealOfPath copied_seal_of(const codec::AttributeRules& rules, std::string_view path) {
  const std::optional<codec::RuleMatch> match = codec::first_matching_rule(rules, path);
  // A path no rule names gets the default-constructed seal; the null rule tells this apart from a
  // rule that happens to give the same seal.
  if (!match) return {};
  return {codec::Seal{match->rule->visibility, match->rule->published}, match->rule};
}

// Every name the file has below the root, as repository paths in walk order: regular files of
// the same device and inode. Links are not followed and the repository's own directories are not
// entered, so the walk ends; a directory that cannot be read is an error, as a name in it could
// be the sealed one.
std::expected<std::vector<std::string>, std::string> hard_link_names(
    const fs::path& root, const CopiedSource::SharedFile& file) {
  std::vector<std::string> names;
  std::error_code ec;
  // With no options set, links to directories are not descended into, and a directory that denies
  // permission is reported through ec instead of being skipped.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path& path = it->path();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_directory(status)) {
      // The two names are matched at every depth, not just directly below the root. Recursion is
      // called off for this one entry, before the next increment would descend into it.
      if (path.filename() == ".varn" || path.filename() == ".git") it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    // The status above holds only type and permissions, so device and inode take an lstat of their
    // own.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone since it was listed
    // Inode numbers are unique only within one file system, so both values must match: inode 12 on
    // device 1 and inode 12 on device 2 are different files.
    if (static_cast<std::uint64_t>(st.st_dev) != file.device ||
        static_cast<std::uint64_t>(st.st_ino) != file.inode) {
      continue;
    }
    // Worked out from the text alone, which is enough because the walk starts its paths with root
    // as given: /w/tree/plain/hard.md below /w/tree becomes plain/hard.md.
    names.push_back(path.lexically_relative(root).generic_string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can run. Without this test a walk cut short would pass for a complete one.
  if (ec) return std::unexpected(ec.message());
  return names;
}

std::string copied_seal_label(const codec::Seal& seal) {
  return policy_label(seal.visibility, seal.published);
}

// In both switches the attachment case breaks out to the return that follows, so there is a result
// at the end of each branch.
std::string copied_instead(CopiedInto into, bool hard_link) {
  // A hard link is the tree file itself wherever its name lies, so "a file outside the working
  // tree" must be a copy of the bytes, not another name for them.
  if (hard_link) {
    switch (into) {
      case CopiedInto::kNewTicketBody:
        return "File the ticket in a space sealed at least as strictly, or, if the text is meant "
               "to be shared, give it from a copy of the file (`cp`, not a hard link: a hard "
               "link, inside or outside the working tree, is the tree file itself) or piped to "
               "standard input (--body-file -)";
      case CopiedInto::kTicketBody:
        return "Move the ticket to a space sealed at least as strictly first (`varn ticket "
               "move`), or, if the text is meant to be shared, give it from a copy of the file "
               "(`cp`, not a hard link: a hard link, inside or outside the working tree, is the "
               "tree file itself) or piped to standard input (--body-file -)";
      case CopiedInto::kAttachment:
        break;
    }
    return "Move the ticket to a space sealed at least as strictly first (`varn ticket move`), "
           "or, if the file is meant to be shared, attach a copy of it (`cp`, not a hard link: a "
           "hard link, inside or outside the working tree, is the tree file itself)";
  }
  switch (into) {
    case CopiedInto::kNewTicketBody:
      return "File the ticket in a space sealed at least as strictly, or, if the text is meant to "
             "be shared, give it from a file outside the working tree or piped to standard input "
             "(--body-file -)";
    case CopiedInto::kTicketBody:
      return "Move the ticket to a space sealed at least as strictly first (`varn ticket move`), "
             "or, if the text is meant to be shared, give it from a file outside the working tree "
             "or piped to standard input (--body-file -)";
    case CopiedInto::kAttachment:
      break;
  }
  return "Move the ticket to a space sealed at least as strictly first (`varn ticket move`), or, "
         "if the file is meant to be shared, attach a copy of it kept outside the working tree";
}

}  // namespace

std::expected<CopiedSource, std::string> locate_copied_source(std::string_view typed, int fd) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::string(typed)), ec);
  if (ec) return std::unexpected(ec.message());
  CopiedSource source{std::string(typed), {}, std::nullopt, std::nullopt};
  const fs::path name = absolute.filename();
  // An empty name (a trailing slash), . or .. cannot be kept as a link's own name, so the whole
  // path is resolved. Otherwise only the parent is: /w/out/plan-link has /w/out resolved and keeps
  // plan-link, even when that is a link.
  if (name.empty() || name == "." || name == "..") {
    source.path = fs::canonical(absolute, ec);
  } else {
    source.path = fs::canonical(absolute.parent_path(), ec) / name;
  }
  // Covers both branches. canonical returns an empty path on failure, so source.path means nothing
  // until this test has passed.
  if (ec) return std::unexpected(ec.message());
  OpenedName name_of_opened = opened_file_name(fd);
  std::optional<fs::path> opened = std::move(name_of_opened.path);
  // A pipe has told set and no path, so it does not come here; only a kernel that gave no answer
  // does.
  if (!name_of_opened.told && fs::is_symlink(fs::symlink_status(source.path, ec))) {
    // Without the kernel's word, the link is followed by name.
    opened = fs::canonical(source.path, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // Left empty when the opened file is the typed path itself, so that one path is not listed a
  // second time as its own target.
  if (opened && *opened != source.path) source.opened = std::move(*opened);
  // Asked of the descriptor, so it is the file whose bytes are read, whatever its names do now.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // With a link count of one there is no other name to look for, and the walk of the whole tree is
  // saved. Directories are left out because their count commonly exceeds one without any second
  // name.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    source.shared_file = CopiedSource::SharedFile{static_cast<std::uint64_t>(st.st_dev),
                                                  static_cast<std::uint64_t>(st.st_ino)};
  }
  return source;
}

std::expected<std::vector<CopiedTreePath>, std::string> copied_tree_paths(
    const fs::path& root, const CopiedSource& source) {
  struct stat root_st {};
  // stat follows links, so a root given through a link is compared by the directory it leads to.
  if (::stat(root.c_str(), &root_st) != 0) return std::unexpected(std::strerror(errno));
  // Climbs from the file's directory to the first that is the root; what was climbed over is the
  // repository path.
  const auto inside = [&](const fs::path& file) -> std::optional<std::string> {
    // For /w/tree/secret/plan.md and root /w/tree, below starts with plan.md and gains secret
    // after the first directory fails to match. The next one up matches, and joining in reverse
    // gives secret/plan.md.
    std::vector<fs::path> below{file.filename()};
    fs::path dir = file.parent_path();
    for (;;) {
      struct stat st {};
      // A directory that cannot be examined counts as not being the root, and the climb goes on
      // above it.
      if (::stat(dir.c_str(), &st) == 0 && st.st_dev == root_st.st_dev &&
          st.st_ino == root_st.st_ino) {
        fs::path relative;
        for (auto it = below.rbegin(); it != below.rend(); ++it) relative /= *it;
        return relative.generic_string();
      }
      // Only / is left here, so the file lies outside the tree. The parent of / is / again, so
      // without this return the climb would not end.
      if (!dir.has_relative_path()) return std::nullopt;
      below.push_back(dir.filename());
      dir = dir.parent_path();
    }
  };
  std::vector<CopiedTreePath> paths;
  // The typed path goes in first, then its target, then the other names. copied_tier_refusal
  // reports the first path that fails, so this order decides which one the message names.
  if (std::optional<std::string> own = inside(source.path)) paths.push_back({std::move(*own)});
  if (source.opened) {
    if (std::optional<std::string> led = inside(*source.opened)) {
      paths.push_back({std::move(*led), true});
    }
  }
  if (source.shared_file) {
    auto others = hard_link_names(root, *source.shared_file);
    if (!others) return std::unexpected(std::move(others.error()));
    for (std::string& other : *others) {
      // The walk also meets names that are already listed, as they share the inode. Skipping them
      // keeps the flags that tell how the path was first reached.
      const bool known = std::ranges::any_of(
          paths, [&](const CopiedTreePath& p) { return codec::paths_equal(p.path, other); });
      if (!known) paths.push_back({std::move(other), false, true});
    }
  }
  return paths;
}

std::optional<std::string> copied_tier_refusal(const codec::AttributeRules& rules,
                                               std::string_view shown,
                                               std::span<const CopiedTreePath> read_from,
                                               std::string_view destination, CopiedInto into) {
  const SealOfPath ticket_seal = copied_seal_of(rules, destination);
  for (const CopiedTreePath& from : read_from) {
    const SealOfPath source_seal = copied_seal_of(rules, from.path);
    // Fewer readers than the source has is strict enough, an additional one is not:
    // restricted=alice into restricted=alice,carol is refused because carol would be let in.
    if (codec::seal_at_least_as_strict(ticket_seal.seal, source_seal.seal)) continue;
    const std::string by = source_seal.rule != nullptr
                               ? fmt::format("by {}", ticket::describe_rule(source_seal.rule))
                               : std::string("by default, as no rule in .varnattributes names it");
    return fmt::format(
        "{} {} {} in the working tree, sealed {} {}, and {} would hold its bytes sealed {}: a "
        "ticket file never lets in a reader whom the file its bytes were read from keeps out. {}",
        cage_control_chars(shown),
        from.through_link ? "leads to"
        : from.hard_link  ? "is one file on disk (a hard link) with"
                          : "is",
        cage_control_chars(from.path), copied_seal_label(source_seal.seal), by,
        cage_control_chars(destination), copied_seal_label(ticket_seal.seal),
        copied_instead(into, from.hard_link));
  }
  return std::nullopt;
}

std::optional<std::string> copied_metadata_refusal(const std::vector<fs::path>& trees,
                                                   const fs::path& store_dir,
                                                   const CopiedSource& source) {
  // Tested before the target, so a link that itself lies in the metadata is refused even when it
  // leads to an ordinary file.
  const bool typed_inside = lies_in_shared_metadata(trees, store_dir, source.path);
  if (!typed_inside &&
      !(source.opened && lies_in_shared_metadata(trees, store_dir, *source.opened))) {
    return std::nullopt;
  }
  // After the return above, a typed path outside the metadata means that opened is set and lies
  // inside it, which is what allows the dereference here.
  const std::string how = typed_inside ? "lies"
                                       : fmt::format("leads to {}, which lies",
                                                     cage_control_chars(source.opened->string()));
  return fmt::format(
      "{} {} inside the repository's own files (the store, or a working tree's .varn or .git "
      "directory), which hold this identity's private key and the store, and a ticket file "
      "travels to every peer: it never copies them. Copy what is meant to be shared to a file "
      "outside them first",
      cage_control_chars(source.shown), how);
}

std::expected<void, CliError> check_copied_tier(const fs::path& root,
                                                const core::StoreLayout& layout,
                                                const codec::AttributeRules& rules,
                                                const CopiedSource& source,
                                                std::string_view destination, CopiedInto into) {
  // Comes before any seal is looked at, so that a permissive rule naming a path under .varn cannot
  // let its bytes through.
  if (auto refused = copied_metadata_refusal(working_trees_over_store(root, layout),
                                             layout.store_dir, source)) {
    return std::unexpected(cli_error(std::move(*refused)));
  }
  auto read_from = copied_tree_paths(root, source);
  // Not knowing refuses the copy, since the part of the tree that could not be read may hold a
  // more strictly sealed name.
  if (!read_from) {
    return std::unexpected(
        cli_error(fmt::format("cannot tell whether {} lies inside the working tree: {}",
                              cage_control_chars(source.shown), read_from.error())));
  }
  // An empty list, as for a file outside the tree, leaves nothing to compare and passes.
  if (auto refused = copied_tier_refusal(rules, source.shown, *read_from, destination, into)) {
    return std::unexpected(cli_error(std::move(*refused)));
  }
  return {};
}

}  // namespace varn::work
