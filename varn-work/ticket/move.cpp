#include "varn-work/ticket/move.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/transition.hpp"
#include "varn-ticket/files.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;

struct FilesToMove {
  std::vector<ticket::TicketFileBytes> files;
  std::vector<std::string> old_paths;  // repository paths, one per file
  std::size_t on_forge = 0;
  std::size_t landed = 0;
};

std::expected<FilesToMove, CliError> gather_ticket_files(const ticket::LoadedTickets& loaded,
                                                         const ticket::TicketId& id,
                                                         const ticket::TicketSpace& to) {
  FilesToMove gathered;
  const std::string prefix = fmt::format("tickets/{}/", id.text());
  for (auto at = loaded.files.lower_bound(prefix);
       at != loaded.files.end() && at->first.starts_with(prefix); ++at) {
    const ticket::LoadedTicketFile& file = at->second;
    const auto* on_disk = std::get_if<ticket::OnDisk>(&file.source);
    if (on_disk == nullptr) {
      ++(file.from_forge ? gathered.on_forge : gathered.landed);
      continue;
    }
    if (file.file.space == to) continue;
    auto bytes = core::read_file_once(on_disk->path);
    if (!bytes) {
      return std::unexpected(
          cli_error(fmt::format("read {}: {}", on_disk->path.string(), bytes.error().message())));
    }
    std::string name = ticket::ticket_file_name(file.file);
    gathered.old_paths.push_back(ticket::ticket_dir(file.file.space, id) + "/" + name);
    gathered.files.push_back({std::move(name), std::move(*bytes)});
  }
  return gathered;
}

}  // namespace

std::expected<TicketMoveOutcome, CliError> move_loaded_ticket(
    const fs::path& root, const ticket::LoadedTickets& loaded, const ticket::TicketId& id,
    const ticket::TicketSpace& from, const ticket::TicketSpace& to, bool allow_demote,
    const SpaceRulesSource& rules_source) {
  using Kind = ticket::TicketSpace::Kind;
  if (from == to) {
    return std::unexpected(
        cli_error(fmt::format("{} is already {}", id.text(), ticket_space_name(from))));
  }
  if (from.kind == Kind::kRestricted && to.kind == Kind::kInternal && !allow_demote) {
    return std::unexpected(cli_error(fmt::format(
        "{} is restricted to {}, and moving it to internal makes it readable by every member of "
        "the repo: a demotion. The capture's demotion guard compares a path with its own "
        "history, and a move gives every file a new path, so it would not ask; consent here with "
        "--allow-demote",
        id.text(), from.group)));
  }
  // Publishing is a wider demotion still, and the capture's publish consent names a path, not
  // the readers it loses.
  if (from.kind == Kind::kRestricted && to.kind == Kind::kPublished && !allow_demote) {
    return std::unexpected(cli_error(fmt::format(
        "{} is restricted to {}, and moving it to public makes it readable by anyone once it is "
        "published: a demotion. The capture's demotion guard compares a path with its own "
        "history, and a move gives every file a new path, so it would not ask; consent here with "
        "--allow-demote",
        id.text(), from.group)));
  }
  auto gathered = gather_ticket_files(loaded, id, to);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  const std::string old_dir = ticket::ticket_dir(from, id);
  // A move deletes the old paths, so a file it could not rewrite would be stranded there.
  if (gathered->on_forge > 0) {
    return std::unexpected(cli_error(fmt::format(
        "{} of {}'s files are on the forge and have not landed: a move deletes the old paths, "
        "and a file this position does not hold would stay behind in {}. In the primary `varn "
        "pull` takes them in, and in a lane `varn adopt` does once a land has folded them into "
        "main",
        gathered->on_forge, id.text(), old_dir)));
  }
  if (gathered->landed > 0) {
    return std::unexpected(cli_error(fmt::format(
        "{} of {}'s files are not in this working tree, as a ticket landed after this position "
        "was taken is not: a move deletes the old paths, and a file this position does not hold "
        "would stay behind in {}. Run `varn adopt` first",
        gathered->landed, id.text(), old_dir)));
  }
  const std::string new_dir = ticket::ticket_dir(to, id);
  for (const ticket::TicketFileBytes& file : gathered->files) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root / new_dir / file.name, ec);
    if (!ec && status.type() != fs::file_type::not_found) {
      return std::unexpected(
          cli_error(fmt::format("{}/{} is already on disk, so moving {} there would overwrite it",
                                new_dir, file.name, id.text())));
    }
  }
  auto rules = rules_source();
  if (!rules) return std::unexpected(std::move(rules.error()));
  if (from.kind == Kind::kRestricted && to.kind == Kind::kRestricted) {
    for (const ticket::TicketFileBytes& file : gathered->files) {
      if (auto refused = ticket::check_space_rules(*rules, to, new_dir + "/" + file.name)) {
        return std::unexpected(cli_error(std::move(*refused)));
      }
    }
    for (std::size_t i = 0; i < gathered->files.size() && !allow_demote; ++i) {
      const std::string new_path = new_dir + "/" + gathered->files[i].name;
      if (auto widened = ticket::compare_group_rules(*rules, gathered->old_paths[i], new_path)) {
        return std::unexpected(cli_error(fmt::format(
            "{} is restricted to {}, and moving it to {} may let an identity read it that could "
            "not before: {}. The capture's demotion guard compares a path with its own history, "
            "and a move gives every file a new path, so it would not ask; consent here with "
            "--allow-demote",
            id.text(), from.group, to.group, *widened)));
      }
    }
  }
  auto written = write_ticket_files(root, *rules, to, id, gathered->files, true);
  if (!written) return std::unexpected(std::move(written.error()));
  auto removed = core::rewrite_path_map(root, *written, gathered->old_paths);
  if (!removed) return std::unexpected(cli_error(std::move(removed.error())));

  std::string note = fmt::format(
      "moved {} to {}: wrote {}\nit rides along in the open change, like any file you "
      "write",
      old_dir, new_dir, fmt::join(*written, ", "));
  if (from.kind == Kind::kPublished) {
    note += fmt::format(
        "\nnote: what of {} was already published stays world-readable forever: a publication "
        "is per object and is never withdrawn, so this seals only what is written from now on, "
        "and `varn burn` is the one remedy for bytes already disclosed (spec §3)",
        id.text());
  }
  if (to.kind == Kind::kPublished) note += "\nnote: " + publish_note(written->size());
  for (const std::string& caveat : ticket::forge_move_caveat(loaded.forge)) {
    note += "\nnote: " + caveat;
  }
  return TicketMoveOutcome{fmt::format("moved {} to {}\n", id.text(), ticket_space_name(to)),
                           std::move(note)};
}

}  // namespace varn::work
