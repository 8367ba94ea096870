#include "varn-work/ticket/ticket_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <utility>

#include "varn-codec/attributes.hpp"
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

std::string ticket_space_word(const ticket::TicketSpace& space) {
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
  std::set<codec::Oid> landed_reaches;
  std::vector<codec::Oid> stack{landed};
  while (!stack.empty()) {
    const codec::Oid v = stack.back();
    stack.pop_back();
    if (!landed_reaches.insert(v).second) continue;
    for (const codec::Oid& parent : engine.graph_parents(v)) stack.push_back(parent);
  }
  std::set<codec::Oid> seen;
  std::deque<codec::Oid> queue{position};
  while (!queue.empty()) {
    const codec::Oid v = queue.front();
    queue.pop_front();
    if (!seen.insert(v).second) continue;
    if (landed_reaches.contains(v)) return v;
    for (const codec::Oid& parent : engine.graph_parents(v)) queue.push_back(parent);
  }
  return std::nullopt;
}

std::string errno_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// What an exclusive write made, so a failure can take it back.
struct CreatedOnDisk {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;  // outermost first

  void undo() const {
    for (auto it = files.rbegin(); it != files.rend(); ++it) ::unlink(it->c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
};

std::expected<void, std::string> create_ticket_dirs(const fs::path& root, std::string_view path,
                                                    CreatedOnDisk& created) {
  fs::path dir = root;
  const fs::path relative = fs::path(std::string(path)).parent_path();
  for (const fs::path& component : relative) {
    dir /= component;
    if (::mkdir(dir.c_str(), 0777) == 0) {
      created.dirs.push_back(dir);
      continue;
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_message(error)));
  }
  return {};
}

std::expected<void, std::string> create_ticket_file(const fs::path& full, codec::ByteView bytes,
                                                    core::TreeFileAccess access,
                                                    CreatedOnDisk& created) {
  const auto failure = [&](const std::string& why) {
    return std::unexpected(fmt::format("write {}: {}", full.string(), why));
  };
  const mode_t mode = access == core::TreeFileAccess::kOwnerOnly ? 0600 : 0666;
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failure(errno_message(errno));
  created.files.push_back(full);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failure(errno_message(error));
    }
    if (wrote == 0) {
      ::close(fd);
      return failure("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0) return failure(errno_message(errno));
  return {};
}

}  // namespace

std::expected<std::optional<codec::Bytes>, CliError> open_ticket_file(
    const ticket::LoadedTickets& loaded, Workspace& workspace,
    const ticket::LoadedTicketFile& file) {
  ++loaded.open_counts[ticket_open_kind(file.file)];
  std::optional<codec::Bytes> bytes;
  if (const auto* stored = std::get_if<ticket::Stored>(&file.source)) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    auto read = entry_key_lookup(view, workspace.identity_name, stored->address);
    if (!read) return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
  } else {
    const fs::path& path = std::get<ticket::OnDisk>(file.source).path;
    auto read = core::read_file_once(path);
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
      const std::optional<codec::Oid> met =
          meeting_version(engine, *loaded.landed_main, *loaded.position);
      const std::optional<ticket::TicketSpace> at_meeting =
          met ? ticket_space_at(engine, *met, *id) : std::nullopt;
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
  if (!*record) {
    return std::unexpected(cli_error(fmt::format(
        "{} is sealed ({}): this identity holds no key for it, so it cannot write to it", id_text,
        ticket_space_word(space))));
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
    const ticket::TicketId& id, const std::vector<ticket::TicketFileBytes>& files, bool exclusive) {
  const std::string dir = ticket::ticket_dir(space, id);
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const ticket::TicketFileBytes& file : files) paths.push_back(dir + "/" + file.name);
  for (const std::string& path : paths) {
    if (auto refused = ticket::check_space_rules(rules, space, path)) {
      return std::unexpected(cli_error(std::move(*refused)));
    }
  }
  // A linked `tickets`, group or ticket directory would carry the files out of the tree.
  for (const std::string& path : paths) {
    if (const std::optional<std::string> link = first_link_component(root, path)) {
      return std::unexpected(cli_error(fmt::format(
          "{} passes through the symbolic link {}, and ticket files are written only inside the "
          "working tree",
          path, *link)));
    }
  }
  CreatedOnDisk created;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const core::TreeFileAccess access =
        core::tree_file_access(codec::visibility_for_path(rules.rules, paths[i]));
    std::expected<void, std::string> wrote;
    if (exclusive) {
      wrote = create_ticket_dirs(root, paths[i], created);
      if (wrote) wrote = create_ticket_file(root / paths[i], files[i].bytes, access, created);
    } else {
      wrote = core::write_tree_file(root, paths[i], files[i].bytes, access);
    }
    if (!wrote) {
      if (exclusive) created.undo();
      return std::unexpected(cli_error(std::move(wrote.error())));
    }
  }
  return paths;
}

std::string publish_note(std::size_t files) {
  return fmt::format(
      "{} published, and the capture that records a newly published path refuses it until it is "
      "consented with --allow-publish <path>",
      files == 1 ? "this file is" : "these files are");
}

std::string ticket_space_name(const ticket::TicketSpace& space) {
  return ticket_space_word(space);
}

std::expected<std::string, CliError> write_event(const Workspace& workspace,
                                                 const ticket::TicketSpace& space,
                                                 const ticket::TicketId& id,
                                                 const ticket::EventRecord& record) {
  auto name = ticket::event_file_name(record.kind);
  if (!name) return std::unexpected(cli_error(std::move(name.error())));
  auto rules = load_space_rules(workspace);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto paths = write_ticket_files(workspace.root, *rules, space, id,
                                  {ticket::TicketFileBytes{std::move(*name), record.text}}, true);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return std::move(paths->front());
}

}  // namespace varn::work
