/*
 * Settles which ticket a write goes to, reads single ticket files, and puts ticket files into the
 * working tree. ticket_for_write compares the ticket's directory at this position with landed main
 * and the forge, then returns the space and `meta` a caller needs for the write. write_event
 * builds on load_space_rules and write_ticket_files, which runs its checks on the whole list
 * before it touches the disk. After that, each file goes through open_ticket_file_dir and
 * put_ticket_file, which share one CreatedOnDisk record, so a failure can undo what the call made.
 */
#include "varn-work/ticket/ticket_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <utility>

#include "varn-codec/attributes.hpp"
#include "varn-codec/crash_point.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/position/patch_paths.hpp"
#include "varn-work/position/path_policy.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;

// The key under which open_ticket_file counts an open: `meta` and `body` count under their own
// names, an event under the letter of its event kind.
std::string ticket_open_kind(const ticket::TicketFile& file) {
  switch (file.file.kind) {
    case ticket::TicketFileKind::Kind::kMeta:
      return "meta";
    case ticket::TicketFileKind::Kind::kBody:
      return "body";
    case ticket::TicketFileKind::Kind::kEvent:
      break;
  }
  return std::string(1, ticket::event_letter(file.file.event));
}

// An empty result means either that the engine has no manifest for the version or that the
// manifest does not place the ticket; callers cannot tell the two apart.
std::optional<ticket::TicketSpace> ticket_space_at(const core::Engine& engine,
                                                   const codec::Oid& version,
                                                   const ticket::TicketId& id) {
  const std::optional<codec::ManifestMap> manifest = engine.graph_manifest(version);
  if (!manifest) return std::nullopt;
  return ticket::find_ticket_space(*manifest, id);
}

// Where the position's history meets landed main's: the first version met walking breadth first
// from the position that landed main reaches.
std::optional<codec::Oid> meeting_version(const core::Engine& engine, const codec::Oid& landed,
                                          const codec::Oid& position) {
  // First gather all that landed main reaches, itself included. Order does not matter here, so a
  // plain stack does, and the insert check keeps a version reached through two parents from being
  // expanded twice.
  std::set<codec::Oid> landed_reaches;
  std::vector<codec::Oid> stack{landed};
  while (!stack.empty()) {
    const codec::Oid v = stack.back();
    stack.pop_back();
    if (!landed_reaches.insert(v).second) continue;
    for (const codec::Oid& parent : engine.graph_parents(v)) stack.push_back(parent);
  }
  std::set<codec::Oid> seen;
  // The position is its own first candidate, so one that landed main already contains is returned
  // at once. If both landed main and the position are children of A, the position is not in the
  // set, its parent A is queued next, and A is returned.
  std::deque<codec::Oid> queue{position};
  while (!queue.empty()) {
    const codec::Oid v = queue.front();
    queue.pop_front();
    if (!seen.insert(v).second) continue;
    if (landed_reaches.contains(v)) return v;
    for (const codec::Oid& parent : engine.graph_parents(v)) queue.push_back(parent);
  }
  // The two histories share no version.
  return std::nullopt;
}

std::string errno_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// What one call wrote, so a failed new ticket can be taken back whole.
struct CreatedOnDisk {
  // Filled by exclusive writes only, so undo never unlinks a file that took the place of an older
  // one.
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;  // outermost first

  // Files go before directories and inner directories before outer ones, because rmdir removes
  // only an empty directory. With `tickets` and `tickets/kkkkkkkk` made, the second goes first. A
  // directory that still holds something else stays, and failures here are ignored.
  void undo() const {
    for (auto it = files.rbegin(); it != files.rend(); ++it) ::unlink(it->c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
};

// O_NOFOLLOW guards only the last component of a path, so these flags are used with one name at a
// time, relative to a parent already open.
constexpr int kOpenTicketDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Looks at the entry itself, not at what it points to. An entry that cannot be examined counts as
// no link, which only changes the wording of an error, since the open has failed by then.
bool ticket_entry_is_link(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string ticket_link_refusal(std::string_view path, std::string_view link) {
  return fmt::format(
      "{} passes through the symbolic link {}, and ticket files are written only inside the "
      "working tree",
      path, link);
}

// The directory that holds the file at the repository path, each directory on the way opened
// from its parent without following a link, so one swapped in after the paths were checked is
// refused too; missing directories are made, and flushed into their parents.
std::expected<core::OwnedFd, std::string> open_ticket_file_dir(const fs::path& root,
                                                               std::string_view path,
                                                               CreatedOnDisk& created) {
  // The root is opened without O_NOFOLLOW, so the working tree may itself be reached through a
  // link; only the components below it are held to the rule. The root must exist, as it is not
  // created here.
  core::OwnedFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return std::unexpected(fmt::format("create {}: {}", root.string(), errno_message(errno)));
  }
  // `full` serves messages and the undo list, and `prefix` is the same place as a repository path
  // for the link refusal. Neither is used to open or make a directory: that goes by `dir` and one
  // name.
  fs::path full = root;
  std::string prefix;
  // Dropping the file name leaves only directories to walk: for `tickets/kkkkkkkk/body` the loop
  // visits `tickets`, then `kkkkkkkk`.
  const fs::path relative = fs::path(std::string(path)).parent_path();
  for (const fs::path& component : relative) {
    const std::string name = component.string();
    full /= name;
    prefix += prefix.empty() ? name : "/" + name;
    int next = ::openat(dir.get(), name.c_str(), kOpenTicketDir);
    if (next < 0 && errno == ENOENT) {
      crash_point("ticket: mkdir", full.c_str());
      // EEXIST means someone else made the directory after the open above missed it. It is used
      // all the same but not recorded, so undo leaves it alone.
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
        created.dirs.push_back(full);
        core::sync_directory(full.parent_path());
      } else if (errno != EEXIST) {
        return std::unexpected(fmt::format("create {}: {}", full.string(), errno_message(errno)));
      }
      // Opened again with the same flags, so a link that took the name in the meantime is still
      // refused.
      next = ::openat(dir.get(), name.c_str(), kOpenTicketDir);
    }
    if (next < 0) {
      // Saved first, because the fstatat inside ticket_entry_is_link can overwrite errno.
      const int error = errno;
      if (ticket_entry_is_link(dir.get(), name.c_str()))
        return std::unexpected(ticket_link_refusal(path, prefix));
      // Something that is no directory stands where one is needed.
      return std::unexpected(fmt::format("create {}: {}", full.string(),
                                         errno_message(error == ENOTDIR ? EEXIST : error)));
    }
    dir = core::OwnedFd(next);
  }
  return dir;
}

// Removes the staging files a killed write left in the directory: the tree writer's staging
// shape, from a process that no longer runs. A live writer's are left to it.
void sweep_stale_staging(int dir) {
  // closedir closes the descriptor its stream was given, so the stream gets a duplicate and `dir`
  // stays open for the unlinks below and for the caller's write. The two share one read offset,
  // which is at the start because the caller has just opened the directory.
  const int listed = ::dup(dir);
  // Sweeping is a best effort: a failure here ends the sweep without stopping the write.
  if (listed < 0) return;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return;
  }
  // Names are collected first and removed once the stream is closed, so the directory does not
  // change while it is being read.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (core::is_tree_staging_name(name) && core::tree_staging_owner_gone(name)) {
      stale.emplace_back(name);
    }
  }
  ::closedir(stream);
  for (const std::string& name : stale) (void)::unlinkat(dir, name.c_str(), 0);
}

// Puts one ticket file in place whole: its bytes go to a fresh staging file beside it, flushed,
// then renamed to its name (never over a file that exists, when exclusive), and the directory
// flushed. A kill at any point leaves the old file or the new one, never a part of either.
std::expected<void, std::string> put_ticket_file(int dir, const fs::path& full,
                                                 codec::ByteView bytes, core::TreeFileAccess access,
                                                 bool exclusive, CreatedOnDisk& created) {
  const std::string name = full.filename().string();
  const auto failure = [&](int error) {
    return std::unexpected(fmt::format("write {}: {}", full.string(), errno_message(error)));
  };
  // Examined without following links, so a dangling link also counts as present. This early test
  // spares an exclusive write the staging work; the final rename decides again, in case the name
  // appears in between.
  struct stat old {};
  const bool present = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exclusive && present) return failure(EEXIST);
  // Only a regular file passes on its permission bits; those of a link or other entry say nothing
  // about the new file.
  const bool replaces_file = present && S_ISREG(old.st_mode);
  const bool owner_only = access == core::TreeFileAccess::kOwnerOnly;
  std::string staging;
  core::OwnedFd file(-1);
  // A staging name already in use moves on to the next counter value, up to 100 times. Other
  // errors end the attempts at once.
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    staging = core::tree_staging_name(name, core::take_staging_counter());
    // An owner-only file is created as 0600, so there is no moment when others could open it
    // before fchmod runs. Other files ask for 0666, which the umask narrows.
    file = core::OwnedFd(::openat(dir, staging.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  owner_only ? 0600 : 0666));
    if (file.get() < 0 && errno != EEXIST) return failure(errno);
  }
  if (file.get() < 0) return failure(EEXIST);
  // The steps run inside a lambda so that each failure arrives at one place, where the staging
  // file is removed.
  const core::IoResult written = [&]() -> core::IoResult {
    struct stat made {};
    if (::fstat(file.get(), &made) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // The starting point is the mode the file really got, after the umask, together with the old
    // file's bits when one is replaced. It is settled before a byte is written, so the contents
    // never sit under another mode.
    const unsigned mode = core::tree_file_mode(
        access, made.st_mode & 0777,
        replaces_file ? std::optional<unsigned>(old.st_mode & 0777) : std::nullopt);
    if ((made.st_mode & 0777) != mode && ::fchmod(file.get(), mode) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    crash_point("ticket: write", full.c_str());
    // Data must be flushed and the file closed without error before the rename. Otherwise, after a
    // crash, the final name could stand for a file whose bytes never reached the disk.
    if (auto all = core::write_all(file.get(), bytes); !all) return all;
    if (auto synced = core::sync_fd(file.get()); !synced) return synced;
    if (auto closed = file.close(); !closed) return closed;
    crash_point("ticket: rename", full.c_str());
    if (!exclusive) {
      if (::renameat(dir, staging.c_str(), dir, name.c_str()) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
      }
      return {};
    }
    // Fails with EEXIST when the name has appeared since the check above, so an exclusive write
    // cannot replace it even in a race.
    if (::renameat2(dir, staging.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These two codes say that the kernel or file system does not support the flag; another error,
    // EEXIST among them, is the real answer and is returned.
    if (errno != EINVAL && errno != ENOSYS) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // A file system that cannot rename without replacing: a second name fails where one exists.
    if (::linkat(dir, staging.c_str(), dir, name.c_str(), 0) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    (void)::unlinkat(dir, staging.c_str(), 0);
    return {};
  }();
  if (!written) {
    (void)::unlinkat(dir, staging.c_str(), 0);
    return failure(written.error().value());
  }
  // Recorded only once the file has its final name, so undo cannot unlink a file of that name put
  // there by someone else.
  if (exclusive) created.files.push_back(full);
  core::sync_directory(full.parent_path());
  return {};
}

}  // namespace

std::expected<std::optional<codec::Bytes>, CliError> open_ticket_file(
    const ticket::LoadedTickets& loaded, Workspace& workspace,
    const ticket::LoadedTicketFile& file) {
  // Counted before the read, so opens that fail or yield no bytes are counted too.
  ++loaded.open_counts[ticket_open_kind(file.file)];
  std::optional<codec::Bytes> bytes;
  if (const auto* stored = std::get_if<ticket::Stored>(&file.source)) {
    // The lookup reads through the view that flush_escrow returns, so the flush has to come first.
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    auto read = entry_key_lookup(view, workspace.identity_name, stored->address);
    if (!read) return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
  } else {
    const fs::path& path = std::get<ticket::OnDisk>(file.source).path;
    auto read = core::read_file_once(path, ticket::kTicketFileReadCap);
    // Tested ahead of the general error below, which would otherwise report the size cap as an
    // ordinary read failure.
    if (!read && read.error() == std::errc::file_too_large) {
      return std::unexpected(
          cli_error(ticket::ticket_file_too_large(fmt::format("read {}", path.string()))));
    }
    if (!read) {
      return std::unexpected(
          cli_error(fmt::format("read {}: {}", path.string(), read.error().message())));
    }
    bytes = std::move(*read);
  }
  if (!bytes && file.from_forge) loaded.unreadable.push_back(ticket::ticket_file_key(file.file));
  return bytes;
}

ticket::TicketFileOpener ticket_file_opener(const ticket::LoadedTickets& loaded,
                                            Workspace& workspace) {
  // The opener holds references, so the loaded set and the workspace must outlive it. Errors keep
  // both message and code, which ticket_for_write turns back into a CliError.
  return [&loaded, &workspace](const ticket::LoadedTicketFile& file)
             -> std::expected<std::optional<codec::Bytes>, ticket::TicketReadError> {
    auto bytes = open_ticket_file(loaded, workspace, file);
    if (!bytes)
      return std::unexpected(ticket::TicketReadError{bytes.error().message, bytes.error().code});
    return std::move(*bytes);
  };
}

std::expected<TicketWriteTarget, CliError> ticket_for_write(Workspace& workspace,
                                                            const ticket::LoadedTickets& loaded,
                                                            std::string_view id_text) {
  const std::optional<ticket::TicketId> id = ticket::TicketId::parse(id_text);
  // An id that does not parse and one without a `meta` record end in the same message.
  const ticket::LoadedTicketFile* meta =
      id ? ticket::ticket_record_get(loaded.files, *id, "meta") : nullptr;
  if (meta == nullptr) {
    return std::unexpected(cli_error(ticket::no_ticket_message(loaded, id_text)));
  }
  const ticket::TicketSpace& space = meta->file.space;
  const core::Engine& engine = workspace.engine;

  if (loaded.landed_main && loaded.position && *loaded.landed_main != *loaded.position) {
    const std::optional<ticket::TicketSpace> on_landed =
        ticket_space_at(engine, *loaded.landed_main, *id);
    if (on_landed && *on_landed != space) {
      // Different directories do not say which side moved the ticket, so the version where the
      // histories meet decides. Internal there, public on landed main and internal here means
      // landed main moved it, and the write is refused. Public there and on landed main but
      // internal here means the move was made on this side, and the write goes on.
      const std::optional<codec::Oid> met =
          meeting_version(engine, *loaded.landed_main, *loaded.position);
      const std::optional<ticket::TicketSpace> at_meeting =
          met ? ticket_space_at(engine, *met, *id) : std::nullopt;
      // An empty at_meeting differs from on_landed as well, so a ticket with no known place at the
      // meeting version is refused too.
      if (at_meeting != on_landed) {
        return std::unexpected(cli_error(fmt::format(
            "{} is under {}/ on landed main, moved there after this position was taken, and "
            "this position still has it under {}/: a file written here would be sealed as that "
            "directory seals it, apart from the ticket. Run `varn adopt` first, then write again",
            id_text, ticket::ticket_dir(*on_landed, *id), ticket::ticket_dir(space, *id))));
      }
    }
  }

  for (const ticket::ForgeChange& change : loaded.forge.changes) {
    const std::optional<ticket::TicketSpace> on_forge =
        ticket_space_at(engine, change.version, *id);
    if (!on_forge || *on_forge == space) continue;
    // The change's base plays the part of the meeting version: if the ticket already had the
    // forge's directory there, this change did not move it, and the loop goes on to the next
    // change.
    if (ticket::find_ticket_space(change.base, *id) == on_forge) continue;
    return std::unexpected(cli_error(fmt::format(
        "{} is under {}/ on the forge, moved there by a ticket change that has not landed, and "
        "this position still has it under {}/: a file written here would be sealed as that "
        "directory seals it, apart from the ticket. Take the move in first, then write again: in "
        "the primary `varn pull` takes it in, and in a lane `varn adopt` does once a land has "
        "folded it into main",
        id_text, ticket::ticket_dir(*on_forge, *id), ticket::ticket_dir(space, *id))));
  }

  auto record = ticket::read_ticket_record(ticket_file_opener(loaded, workspace), *meta);
  if (!record)
    return std::unexpected(cli_error(std::move(record.error().message), record.error().code));
  // A read that succeeds without a record is the withheld case, kept apart from the read errors
  // above.
  if (!*record) {
    return std::unexpected(cli_error(fmt::format(
        "{} is sealed ({}): this identity holds no key for it, so it cannot write to it", id_text,
        ticket_space_name(space))));
  }
  return TicketWriteTarget{space, std::move(**record)};
}

std::expected<ticket::SpaceRules, CliError> load_space_rules(const Workspace& workspace) {
  auto rules = attribute_rules_strictly(workspace.root);
  if (!rules) {
    return std::unexpected(cli_error(fmt::format(
        "cannot check where a ticket file is sealed: .varnattributes {} — mend it, then run it "
        "again",
        rules.error())));
  }
  return ticket::SpaceRules{std::move(*rules), workspace.identity_name};
}

std::expected<std::vector<std::string>, CliError> write_ticket_files(
    const fs::path& root, const ticket::SpaceRules& rules, const ticket::TicketSpace& space,
    const ticket::TicketId& id, const std::vector<ticket::TicketFileBytes>& files, bool exclusive,
    const std::optional<CopiedFile>& copied) {
  const std::string dir = ticket::ticket_dir(space, id);
  // paths[i] belongs to files[i] throughout; the loops below rely on the shared index.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const ticket::TicketFileBytes& file : files) paths.push_back(dir + "/" + file.name);
  for (const std::string& path : paths) {
    if (auto refused = ticket::check_space_rules(rules, space, path)) {
      return std::unexpected(cli_error(std::move(*refused)));
    }
  }
  if (copied && copied->source != nullptr) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Only the listed file with this exact name is checked against the source, so copied->name
      // has to match its entry in `files`.
      if (files[i].name != copied->name) continue;
      const core::StoreLayout fallback = core::StoreLayout::primary(root / ".varn");
      auto checked = check_copied_tier(root, copied->layout != nullptr ? *copied->layout : fallback,
                                       rules.rules, *copied->source, paths[i], copied->into);
      if (!checked) return std::unexpected(std::move(checked.error()));
    }
  }
  // A linked `tickets`, group or ticket directory would carry the files out of the tree.
  for (const std::string& path : paths) {
    // Checked here for the whole list so that a link is refused before anything is made;
    // open_ticket_file_dir enforces the rule again at the moment each directory is opened.
    if (const std::optional<std::string> link = first_link_component(root, path)) {
      return std::unexpected(cli_error(ticket_link_refusal(path, *link)));
    }
  }
  // One record for the whole call: a failure at the third file also takes back what the first two
  // created.
  CreatedOnDisk created;
  std::set<fs::path> swept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Worked out for each path, since the rules may give two files of one ticket different
    // visibility.
    const core::TreeFileAccess access =
        core::tree_file_access(codec::visibility_for_path(rules.rules, paths[i]));
    const fs::path full = root / paths[i];
    std::expected<void, std::string> wrote;
    auto dir = open_ticket_file_dir(root, paths[i], created);
    if (dir) {
      // Each directory is swept once, before its first write: `meta` and `body` share a sweep,
      // while a file under `w/` brings one for that subdirectory.
      if (swept.insert(full.parent_path()).second) sweep_stale_staging(dir->get());
      wrote = put_ticket_file(dir->get(), full, files[i].bytes, access, exclusive, created);
    } else {
      wrote = std::unexpected(std::move(dir.error()));
    }
    if (!wrote) {
      // When replacing, the record holds only new directories, so files already replaced by this
      // call keep their new contents.
      created.undo();
      return std::unexpected(cli_error(std::move(wrote.error())));
    }
  }
  return paths;
}

std::string publish_note(std::size_t files) {
  // Only a count of 1 takes the singular; 0 reads as plural.
  return fmt::format(
      "{} published, and the capture that records a newly published path refuses it until it is "
      "consented with --allow-publish <path>",
      files == 1 ? "this file is" : "these files are");
}

std::string ticket_space_name(const ticket::TicketSpace& space) {
  switch (space.kind) {
    case ticket::TicketSpace::Kind::kInternal:
      return "internal";
    case ticket::TicketSpace::Kind::kPublished:
      return "public";
    case ticket::TicketSpace::Kind::kRestricted:
      break;
  }
  return space.group;
}

std::expected<std::string, CliError> write_event(const Workspace& workspace,
                                                 const ticket::TicketSpace& space,
                                                 const ticket::TicketId& id,
                                                 const ticket::EventRecord& record,
                                                 const CopiedSource* copied_from, CopiedInto into) {
  auto name = ticket::event_file_name(record.kind);
  if (!name) return std::unexpected(cli_error(std::move(name.error())));
  auto rules = load_space_rules(workspace);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // Takes its own copy of the name, and must be built before the name is moved into the file list
  // below.
  const CopiedFile copied{*name, copied_from, into, &workspace.layout};
  auto paths =
      write_ticket_files(workspace.root, *rules, space, id,
                         {ticket::TicketFileBytes{std::move(*name), record.text}}, true, copied);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // One file went in, so a successful call returns exactly one path and front() is valid.
  return std::move(paths->front());
}

}  // namespace varn::work
