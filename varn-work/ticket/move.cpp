#include "varn-work/ticket/move.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/transition.hpp"
#include "varn-ticket/files.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/ticket/ticket_load.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;

// One copy of a ticket file on disk outside the destination, which the move takes away.
struct OldCopy {
  std::string path;  // repository path
  ticket::TicketSpace space;
};

struct FilesToMove {
  std::vector<ticket::TicketFileBytes> files;  // to write under the destination
  std::vector<OldCopy> old;                    // every copy to remove, each checked for its seal
  std::vector<std::string> new_of_old;         // per old copy: the path its bytes end up at
  std::size_t on_forge = 0;
  std::size_t landed = 0;
};

struct DiskCopy {
  std::string path;
  fs::path full;
  ticket::TicketSpace space;
};

std::expected<codec::Bytes, CliError> read_moved_file(const fs::path& full) {
  auto bytes = core::read_file_once(full);
  if (!bytes) {
    return std::unexpected(
        cli_error(fmt::format("read {}: {}", full.string(), bytes.error().message())));
  }
  return std::move(*bytes);
}

CliError differing_copies(const std::string& kept, const std::string& other,
                          const ticket::TicketId& id) {
  return cli_error(fmt::format(
      "{} and {} both hold the same file of {}, and their bytes differ, so finishing the move "
      "would lose one of them: keep the one meant, remove the other, and run it again",
      other, kept, id.text()));
}

// The ticket's files as the working tree holds them, by file name, in every space: the loader
// keeps one file per name, so a copy a stopped move left in a second space would be hidden.
std::expected<std::map<std::string, std::vector<DiskCopy>>, CliError> ticket_copies_on_disk(
    const fs::path& root, const ticket::TicketId& id) {
  auto walked = walk_ticket_tree(root);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::map<std::string, std::vector<DiskCopy>> copies;
  for (ticket::DiskFile& file : *walked) {
    const std::optional<ticket::TicketFile> classified = ticket::classify_ticket_path(file.path);
    if (!classified || classified->id != id) continue;
    copies[ticket::ticket_file_name(*classified)].push_back(
        {std::move(file.path), std::move(file.full_path), classified->space});
  }
  for (auto& [name, list] : copies) {
    std::ranges::sort(list, {}, &DiskCopy::path);
  }
  return copies;
}

std::expected<FilesToMove, CliError> gather_ticket_files(const fs::path& root,
                                                         const ticket::LoadedTickets& loaded,
                                                         const ticket::TicketId& id,
                                                         const ticket::TicketSpace& to) {
  FilesToMove gathered;
  const std::string prefix = fmt::format("tickets/{}/", id.text());
  for (auto at = loaded.files.lower_bound(prefix);
       at != loaded.files.end() && at->first.starts_with(prefix); ++at) {
    if (!std::holds_alternative<ticket::OnDisk>(at->second.source)) {
      ++(at->second.from_forge ? gathered.on_forge : gathered.landed);
    }
  }
  auto copies = ticket_copies_on_disk(root, id);
  if (!copies) return std::unexpected(std::move(copies.error()));
  const std::string new_dir = ticket::ticket_dir(to, id);
  for (const auto& [name, list] : *copies) {
    const auto there = std::ranges::find(list, to, &DiskCopy::space);
    if (there != list.end() && list.size() == 1) continue;
    // The bytes the destination keeps: the copy already there, else the first old one.
    const DiskCopy& kept = there != list.end() ? *there : list.front();
    auto kept_bytes = read_moved_file(kept.full);
    if (!kept_bytes) return std::unexpected(std::move(kept_bytes.error()));
    for (const DiskCopy& copy : list) {
      if (copy.space == to) continue;
      if (&copy != &kept) {
        auto bytes = read_moved_file(copy.full);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (*bytes != *kept_bytes)
          return std::unexpected(differing_copies(kept.path, copy.path, id));
      }
      gathered.old.push_back({copy.path, copy.space});
      gathered.new_of_old.push_back(new_dir + "/" + name);
    }
    if (there == list.end()) gathered.files.push_back({name, std::move(*kept_bytes)});
  }
  return gathered;
}

std::string demotion_consent() {
  return "The capture's demotion guard compares a path with its own history, and a move gives "
         "every file a new path, so it would not ask; consent here with --allow-demote";
}

// A seal with the world's reach taken out: a newly published path is the capture's to consent
// (--allow-publish), so the move judges only the identities that gain the file.
codec::Seal among_identities(codec::Seal seal) {
  seal.published = false;
  return seal;
}

// An old copy whose new path lets in a reader its old path kept out.
struct Widening {
  std::string refusal;       // what the move answers without consent
  std::size_t copy = 0;      // index into the old copies
  bool as_recorded = false;  // judged by the seal the position records for the old path
};

// Every old copy whose new path lets in a reader its old path kept out, judged by the old path's
// first rule and by its recorded seal, each on its own; a copy is listed once, by the first of
// the two that widens.
std::vector<Widening> widened_files(const codec::AttributeRules& rules,
                                    const std::optional<codec::ManifestMap>& recorded,
                                    const FilesToMove& gathered, const ticket::TicketId& id) {
  const auto seal_of = [&rules](std::string_view path) {
    const std::optional<codec::RuleMatch> match = codec::first_matching_rule(rules, path);
    if (!match) return std::pair{codec::Seal{}, std::string("by default")};
    return std::pair{codec::Seal{match->rule->visibility, match->rule->published},
                     "by " + ticket::describe_rule(match->rule)};
  };
  std::vector<Widening> widened;
  for (std::size_t i = 0; i < gathered.old.size(); ++i) {
    const std::string& old_path = gathered.old[i].path;
    const std::string& new_path = gathered.new_of_old[i];
    const auto [new_seal, new_by] = seal_of(new_path);
    std::vector<std::pair<codec::Seal, std::string>> old_seals{seal_of(old_path)};
    if (recorded) {
      if (const auto entry = recorded->find(old_path); entry != recorded->end()) {
        old_seals.emplace_back(codec::Seal{entry->second.visibility, false}, "as recorded");
      }
    }
    std::optional<Widening> found;
    for (std::size_t k = 0; k < old_seals.size(); ++k) {
      const auto& [old_seal, old_by] = old_seals[k];
      if (codec::seal_at_least_as_strict(among_identities(new_seal), old_seal)) continue;
      if (!found) {
        found = Widening{
            fmt::format("{} is sealed {} {}, and moving {} puts it at {}, sealed {} {}: an "
                        "identity may read it that could not before. {}",
                        old_path, policy_label(old_seal.visibility, old_seal.published), old_by,
                        id.text(), new_path, policy_label(new_seal.visibility, new_seal.published),
                        new_by, demotion_consent()),
            i};
      }
      // The recorded seal is the one the capture compares the moved bytes with.
      if (k > 0) found->as_recorded = true;
    }
    if (found) widened.push_back(std::move(*found));
  }
  return widened;
}

}  // namespace

std::expected<TicketMoveOutcome, CliError> move_loaded_ticket(
    const fs::path& root, const ticket::LoadedTickets& loaded, const ticket::TicketId& id,
    const ticket::TicketSpace& from, const ticket::TicketSpace& to, bool allow_demote,
    const SpaceRulesSource& rules_source, const RecordedManifestSource& recorded_source) {
  using Kind = ticket::TicketSpace::Kind;
  if (from.kind == Kind::kRestricted && to.kind == Kind::kInternal && !allow_demote) {
    return std::unexpected(cli_error(fmt::format(
        "{} is restricted to {}, and moving it to internal makes it readable by every member of "
        "the repo: a demotion. {}",
        id.text(), from.group, demotion_consent())));
  }
  // Publishing is a wider demotion still, and the capture's publish consent names a path, not
  // the readers it loses.
  if (from.kind == Kind::kRestricted && to.kind == Kind::kPublished && !allow_demote) {
    return std::unexpected(cli_error(fmt::format(
        "{} is restricted to {}, and moving it to public makes it readable by anyone once it is "
        "published: a demotion. {}",
        id.text(), from.group, demotion_consent())));
  }
  auto gathered = gather_ticket_files(root, loaded, id, to);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  // A move that stopped half-way can have taken `meta` over first: it is finished, not refused.
  if (gathered->old.empty() && from == to) {
    return std::unexpected(
        cli_error(fmt::format("{} is already {}", id.text(), ticket_space_name(from))));
  }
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
    for (std::size_t i = 0; i < gathered->old.size() && !allow_demote && from != to; ++i) {
      if (gathered->old[i].space.kind != Kind::kRestricted) continue;
      if (auto widened =
              ticket::compare_group_rules(*rules, gathered->old[i].path, gathered->new_of_old[i])) {
        return std::unexpected(cli_error(fmt::format(
            "{} is restricted to {}, and moving it to {} may let an identity read it that could "
            "not before: {}. {}",
            id.text(), from.group, to.group, *widened, demotion_consent())));
      }
    }
  }
  // The space a ticket is in says nothing of a file a rule of its own seals more strictly, nor of
  // one left in another space, so each file's readers are judged on their own.
  std::optional<codec::ManifestMap> recorded;
  if (recorded_source) {
    auto got = recorded_source();
    if (!got) return std::unexpected(std::move(got.error()));
    recorded = std::move(*got);
  }
  const std::vector<Widening> widened = widened_files(rules->rules, recorded, *gathered, id);
  if (!allow_demote && !widened.empty()) {
    return std::unexpected(cli_error(widened.front().refusal));
  }
  // Nothing records the consent given here, and the capture finds the bytes it recorded under
  // the old seal arriving at wider paths: it asks again, path by path.
  std::vector<std::string> asked_again;
  for (const Widening& each : widened) {
    const std::string& path = gathered->new_of_old[each.copy];
    if (each.as_recorded && std::ranges::find(asked_again, path) == asked_again.end()) {
      asked_again.push_back(path);
    }
  }
  auto written = write_ticket_files(root, *rules, to, id, gathered->files, true);
  if (!written) return std::unexpected(std::move(written.error()));
  std::vector<std::string> old_paths;
  std::vector<std::string> old_dirs;
  bool from_published = from.kind == Kind::kPublished;
  for (const OldCopy& copy : gathered->old) {
    old_paths.push_back(copy.path);
    std::string dir = ticket::ticket_dir(copy.space, id);
    if (std::ranges::find(old_dirs, dir) == old_dirs.end()) old_dirs.push_back(std::move(dir));
    from_published = from_published || copy.space.kind == Kind::kPublished;
  }
  auto removed = core::rewrite_path_map(root, *written, old_paths);
  if (!removed) return std::unexpected(cli_error(std::move(removed.error())));

  std::string note = fmt::format(
      "moved {} to {}: wrote {}\nit rides along in the open change, like any file you "
      "write",
      fmt::join(old_dirs, ", "), new_dir,
      written->empty() ? std::string("nothing new, every file was there already")
                       : fmt::format("{}", fmt::join(*written, ", ")));
  if (from_published) {
    note += fmt::format(
        "\nnote: what of {} was already published stays world-readable forever: a publication "
        "is per object and is never withdrawn, so this seals only what is written from now on, "
        "and `varn burn` is the one remedy for bytes already disclosed (spec §3)",
        id.text());
  }
  if (to.kind == Kind::kPublished && !written->empty()) {
    note += "\nnote: " + publish_note(written->size());
  }
  for (const std::string& caveat : ticket::forge_move_caveat(loaded.forge)) {
    note += "\nnote: " + caveat;
  }
  if (!asked_again.empty()) {
    std::vector<std::string> flags;
    for (const std::string& path : asked_again) flags.push_back("--allow-demote " + path);
    note += fmt::format(
        "\nnote: nothing records the consent given here, and the next capture finds bytes it "
        "recorded under the stricter seal at wider paths, so it asks again: pass `{}` to the next "
        "`varn new`",
        fmt::join(flags, " "));
  }
  return TicketMoveOutcome{fmt::format("moved {} to {}\n", id.text(), ticket_space_name(to)),
                           std::move(note)};
}

}  // namespace varn::work
