#include "varn-cli/verbs/lane/lane_spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-cli/verbs/surface.hpp"
#include "varn-codec/crash_point.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

namespace fs = std::filesystem;

std::string spawn_io_text(std::string_view what, const std::error_code& ec) {
  return fmt::format("{}: {}", what, ec.message());
}

bool spawn_path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Whether the canonical directory is the canonical root or lies under it.
bool spawn_inside(const fs::path& dir, const fs::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (r->empty()) continue;
    if (d == dir.end() || *d != *r) return false;
  }
  return true;
}

// The directory's name when it is a valid Unicode name that may be a dock.
std::optional<std::string> spawn_at_name(const fs::path& at) {
  std::string text = at.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = fs::path(text).filename().string();
  if (name.empty() || name == "." || name == ".." || !codec::is_valid_utf8(name)) {
    return std::nullopt;
  }
  // An id starting with '-' would read as a flag wherever the lane is named (`lane rm`, `take`).
  if (core::validate_dock_name(name) || name.front() == '-') return std::nullopt;
  return name;
}

// The claim refusal's retry value: the number a "t<digits>" handle came from.
std::string spawn_ticket_retry(std::string_view handle) {
  if (handle.size() > 1 && handle.front() == 't' &&
      std::all_of(handle.begin() + 1, handle.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::string(handle.substr(1));
  }
  return std::string(handle);
}

// The directories create_directories is about to make, deepest first.
std::vector<fs::path> spawn_missing_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !spawn_path_exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  return missing;
}

bool spawn_dir_holds_entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

bool spawn_is_real_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

// Whether the folder holds its `.varn` (a real folder) and nothing else; false when it cannot
// be listed.
bool spawn_holds_only_varn(const fs::path& dir) {
  std::error_code ec;
  std::size_t entries = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".varn" || !spawn_is_real_dir(it->path())) return false;
    ++entries;
  }
  return !ec && entries == 1;
}

// Whether the path still names the folder the descriptor holds.
bool spawn_same_dir(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string ticket_handle(std::string_view ticket) {
  while (!ticket.empty() && ticket.front() == '#') ticket.remove_prefix(1);
  const bool number = !ticket.empty() && std::all_of(ticket.begin(), ticket.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  return number ? fmt::format("t{}", ticket) : std::string(ticket);
}

LaneIdAvailability lane_id_availability(const Workspace& workspace, std::string_view id,
                                        const std::optional<fs::path>& lanes_dir) {
  if (core::lane_entry_exists(workspace.layout, id)) return LaneIdAvailability::kRegistered;
  for (const core::LaneRecord& record : core::load_lane_registry(workspace.layout)) {
    if (record.id == id || record.name == id) return LaneIdAvailability::kRegistered;
  }
  if (lanes_dir && spawn_path_exists(*lanes_dir / std::string(id))) {
    return LaneIdAvailability::kOnDisk;
  }
  return LaneIdAvailability::kFree;
}

std::expected<LaneSpawn, CliError> create_lane(Workspace& workspace,
                                               const LaneNewOptions& options) {
  if (workspace.lane_id) {
    return std::unexpected(lane_gate_refusal("`varn lane new`", *workspace.lane_id));
  }
  if (options.ticket) {
    if (auto bad = core::validate_dock_name(*options.ticket)) {
      return std::unexpected(cli_error(cage_control_chars(fmt::format("lane handle: {}", *bad))));
    }
    if (options.ticket->front() == '-') {
      return std::unexpected(
          cli_error(fmt::format("lane handle: '{}' starts with '-', which would read as a flag "
                                "wherever the lane is named",
                                *options.ticket)));
    }
  }
  if (!workspace.keypair) {
    return std::unexpected(cli_error(
        "lanes require a keyed repo — only signed changes cross the seal; run `varn keygen` "
        "first"));
  }
  if (options.name) {
    if (auto bad = core::validate_dock_name(*options.name)) {
      return std::unexpected(cli_error(cage_control_chars(*bad)));
    }
    if (auto free = check_lane_name_free(workspace, *options.name, std::nullopt); !free) {
      return std::unexpected(std::move(free.error()));
    }
  }

  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    const std::string description =
        workspace.engine.graph_description(workspace.working_slot.version)
            .value_or("(working change)");
    auto snapshot = snapshot_working_change(workspace, description, {});
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    working = snapshot->version;
  }
  const std::optional<codec::Oid> fork = resolve_change(workspace, working);
  if (!fork) {
    return std::unexpected(cli_error("nothing to fork yet — record a change first (`varn new`)"));
  }

  auto lanes_dir = lanes_dir_for_root(workspace.root);
  const std::optional<fs::path> known_lanes_dir =
      lanes_dir ? std::optional<fs::path>(*lanes_dir) : std::nullopt;
  std::string base;
  if (options.ticket) {
    base = *options.ticket;
  } else if (auto named = options.at ? spawn_at_name(*options.at) : std::nullopt) {
    base = std::move(*named);
  } else {
    base = mint_lane_id();
  }
  const LaneIdAvailability base_availability =
      lane_id_availability(workspace, base, known_lanes_dir);
  std::string id = base;
  for (std::uint64_t n = 2;
       lane_id_availability(workspace, id, known_lanes_dir) != LaneIdAvailability::kFree; ++n) {
    id = fmt::format("{}-{}", base, n);
  }

  if (options.ticket && !options.again && base_availability == LaneIdAvailability::kRegistered) {
    if (auto claimant = core::load_lane_entry(workspace.layout, base);
        claimant && !claimant->landed) {
      return std::unexpected(cli_error(fmt::format(
          "lane '{0}' already claims this ticket ({1}) — refusing to spawn a second one.\n"
          "  a repeated `--ticket` is nearly always a repeated command, not a second slice of "
          "work, and the spawn would hand you '{0}-2' while '{0}' kept the claim.\n"
          "  work in it:      {2}\n"
          "  retire it:       varn lane rm {0}\n"
          "  really want two: varn lane new --ticket {3} --again",
          base, ownership_text(lane_owned_by_session(workspace, base)),
          cage_control_chars(display_path(claimant->path)), spawn_ticket_retry(base))));
    }
  }

  fs::path dir;
  if (options.at) {
    dir = *options.at;
  } else {
    if (!lanes_dir) return std::unexpected(std::move(lanes_dir.error()));
    dir = *lanes_dir / id;
  }
  // The checks judge the directory the lane will really be: `nothere/../..` names the primary's
  // parent once `nothere` is made, and a link names its target.
  std::error_code ec;
  const fs::path absolute_dir = fs::absolute(dir, ec);
  fs::path resolved = ec ? fs::path() : fs::weakly_canonical(absolute_dir, ec);
  if (ec) {
    return std::unexpected(cli_error(
        spawn_io_text(fmt::format("resolve {}", cage_control_chars(display_path(dir))), ec)));
  }
  if (resolved.filename().empty() && resolved.has_parent_path()) resolved = resolved.parent_path();
  // The registry keeps a lane's path as UTF-8 text read back trimmed: any other path would be
  // registered as a lane no verb can find again.
  {
    const std::string text = resolved.string();
    const bool utf8 = core::is_valid_utf8(text);
    if (!utf8 || core::trim_unicode_space(text) != text) {
      return std::unexpected(cli_error(fmt::format(
          "{} cannot hold a lane: its path {} and the lane registry keeps a lane's path as trimmed "
          "UTF-8 text — pick another directory",
          cage_control_chars(display_path(dir)), utf8 ? "ends in white space," : "is not UTF-8,")));
    }
  }
  if (spawn_path_exists(resolved / ".varn")) {
    return std::unexpected(cli_error(fmt::format("{} is already a varn position (its .varn exists)",
                                                 cage_control_chars(display_path(dir)))));
  }
  // A lane inside another position (a lane's directory, or its `.varn`) would be deleted by that
  // lane's `lane rm` and recorded as its files; the primary has its own refusal below.
  const fs::path root = fs::canonical(workspace.root, ec);
  if (ec) return std::unexpected(cli_error(spawn_io_text("resolve repo root", ec)));
  for (fs::path up = resolved.parent_path(); !up.empty(); up = up.parent_path()) {
    if (up != root && spawn_path_exists(up / ".varn")) {
      return std::unexpected(cli_error(fmt::format(
          "{} lies inside another varn position ({}) — removing that one would delete this lane "
          "with it; pick a directory outside it",
          cage_control_chars(display_path(dir)), cage_control_chars(display_path(up)))));
    }
    if (up == up.parent_path()) break;
  }
  // `lane rm` deletes everything in a lane's directory, so a lane never moves in beside files it
  // did not bring (`--at ..` would otherwise make the primary part of a lane).
  if (spawn_dir_holds_entries(resolved)) {
    return std::unexpected(cli_error(fmt::format(
        "{} already holds files — a lane's directory holds the lane alone, and `varn lane rm` "
        "deletes everything in it; pick a new or empty directory",
        cage_control_chars(display_path(dir)))));
  }

  const fs::path root_store = fs::canonical(workspace.store_dir, ec);
  if (ec) return std::unexpected(cli_error(spawn_io_text("resolve store path", ec)));

  // Whether the lane's folder stands there now, empty: the one a user named with `--at`. Any
  // other folder is made by the spawn itself, and only if nothing is there when it is made.
  const bool folder_stood = spawn_is_real_dir(resolved);
  // A folder given with `--at` gets its own bits back should the spawn be refused.
  struct stat stood_mode {};
  const bool stood_mode_known = folder_stood && ::lstat(resolved.c_str(), &stood_mode) == 0;
  const std::vector<fs::path> missing_parents =
      folder_stood ? std::vector<fs::path>{} : spawn_missing_dirs(resolved.parent_path());

  // The entry comes before anything at the lane's place: a spawn killed at any later step leaves
  // a lane that `lanes` lists and `lane rm` or `lane gc` reaps (a directory without its pointers
  // yet holds only what the spawn wrote, which the reap recognises), never a directory no verb
  // names. A second spawn then makes a second lane; the first stays visible beside it. The entry
  // says the spawn runs until the lane is whole, so a spawn that ended early is told apart from
  // one still at work, and says whose it is from its first files, so whatever a spawn cut short
  // leaves is this session's to sweep. A registration that fails takes its entry back itself.
  const std::string session = session_id();
  core::LaneSpawnMark spawn_mark;
  if (auto registered =
          core::write_lane_entry(workspace.layout, id, resolved, options.name,
                                 options.hold_restricted, core::now_secs(), &spawn_mark, session);
      !registered) {
    if (registered.error() == std::errc::file_exists) {
      return std::unexpected(cli_error(fmt::format(
          "register lane: another spawn registered lane '{}' meanwhile — nothing was written; "
          "spawn again",
          id)));
    }
    return std::unexpected(cli_error(
        fmt::format("register lane: {} — the registration is taken back and nothing was made "
                    "at the lane's place; spawn again once that is mended",
                    registered.error().message())));
  }

  // A refusal from here on takes back what the spawn made, the registry entry last, so a lane this
  // spawn never finished is not left registered. Only what this spawn made goes: folders by rmdir,
  // which never takes a file nor a folder someone filled meanwhile. The lane's folder goes whole
  // only once the reap's own check finds nothing in it but this lane's files; a folder that cannot
  // go keeps its entry, so `lanes` still lists it and the refusal says how to reap it.
  std::vector<fs::path> made_parents;  // shallowest first
  bool made_folder = false;
  bool made_varn = false;
  fs::path made_root;
  const auto refuse = [&](CliError error) -> std::unexpected<CliError> {
    if (!made_root.empty() && spawn_dir_holds_entries(made_root)) {
      if (auto removed = core::remove_lane_dir(root_store, made_root, id); !removed) {
        error.message += fmt::format(
            "\n  the half-made lane '{0}' at {1} could not be removed ({2}: {3}) and stays "
            "registered — `varn lane rm {0}{4}` reaps it",
            id, cage_control_chars(display_path(made_root)),
            cage_control_chars(display_path(removed.error().path)), removed.error().error.message(),
            // Without a session that outlives this process, the next run is another session.
            session_outlives_process() ? "" : " --reap-others");
        return std::unexpected(std::move(error));
      }
      // A folder given with `--at` that stood there empty is left as it was found.
      if (!made_folder) {
        std::error_code ignored;
        fs::create_directory(made_root, ignored);
      }
    } else if (made_varn) {
      (void)::rmdir((resolved / ".varn").c_str());
    }
    if (made_folder) (void)::rmdir(resolved.c_str());
    if (!made_folder && stood_mode_known)
      (void)::chmod(resolved.c_str(), stood_mode.st_mode & 07777);
    for (auto made = made_parents.rbegin(); made != made_parents.rend(); ++made) {
      (void)::rmdir(made->c_str());
    }
    (void)core::remove_lane_entry(workspace.layout, id);
    return std::unexpected(std::move(error));
  };
  const auto create_failed = [&](const fs::path& what, int error) {
    return refuse(
        cli_error(spawn_io_text(fmt::format("create {}", cage_control_chars(display_path(what))),
                                std::error_code(error, std::generic_category()))));
  };

  // A parent that appears meanwhile is someone else's and stays theirs.
  for (auto parent = missing_parents.rbegin(); parent != missing_parents.rend(); ++parent) {
    crash_point("lane: mkdir", parent->c_str());
    if (::mkdir(parent->c_str(), 0777) == 0) {
      made_parents.push_back(*parent);
    } else if (errno != EEXIST) {
      return create_failed(*parent, errno);
    }
  }
  // One mkdir that fails on anything standing there: a file or folder put at the lane's place
  // since the checks above is neither written over, adopted nor removed.
  if (!folder_stood) {
    crash_point("lane: mkdir", resolved.c_str());
    if (::mkdir(resolved.c_str(), 0700) != 0) {
      const int error = errno;
      if (error == EEXIST) {
        return refuse(cli_error(fmt::format(
            "create {}: something was put there while the lane was being made — it is left as it "
            "is; pick another directory",
            cage_control_chars(display_path(dir)))));
      }
      return create_failed(dir, error);
    }
    made_folder = true;
  }
  // The folder is held open from here: `.varn` is made in it, wherever its path leads by then.
  const core::OwnedFd folder(
      ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const fs::path canonical = fs::canonical(resolved, ec);
  // The checks above were made for the resolved directory; a link put in its way meanwhile
  // would make the lane somewhere they never looked.
  if (folder.get() < 0 || ec || canonical != resolved) {
    return refuse(cli_error(fmt::format(
        "{} changed while the lane was being made ({}) — nothing was written",
        cage_control_chars(display_path(dir)),
        folder.get() < 0 || ec
            ? "it is no longer a folder"
            : fmt::format("it now resolves to {}", cage_control_chars(display_path(canonical))))));
  }
  if (spawn_inside(canonical, root)) {
    return refuse(cli_error(fmt::format(
        "a lane cannot live inside the primary's working tree ({}) — pick a sibling directory "
        "(the default is <repo>-lanes/)",
        cage_control_chars(display_path(canonical)))));
  }
  const fs::path& store = root_store;

  // The lane's `.varn` is made by this spawn or the spawn stops: one planted there (a link
  // above all) is never written through. Private from the start, as the primary's is.
  const fs::path lane_varn = canonical / ".varn";
  crash_point("lane: mkdir .varn", lane_varn.c_str());
  if (::mkdirat(folder.get(), ".varn", 0700) != 0) {
    const int error = errno;
    if (error == EEXIST) {
      return refuse(cli_error(fmt::format(
          "{} changed while the lane was being made (its .varn appeared) — it is left as it is",
          cage_control_chars(display_path(dir)))));
    }
    return refuse(cli_error(
        spawn_io_text("write lane .varn", std::error_code(error, std::generic_category()))));
  }
  made_varn = true;
  // Whatever came into the folder before its `.varn` made it a lane is not the lane's: the lane
  // does not take it in, and its `lane rm` will not delete it.
  if (!spawn_holds_only_varn(canonical) || !spawn_same_dir(folder.get(), canonical)) {
    return refuse(cli_error(fmt::format(
        "{} changed while the lane was being made (something else was put in it) — it is left "
        "as it is; pick another directory",
        cage_control_chars(display_path(dir)))));
  }
  made_root = canonical;
  // The lane's tree is its owner's alone, whatever the umask: restricted files its hold may
  // carry, and the paths of everything else, are no other account's to read.
  if (::fchmod(folder.get(), 0700) != 0) {
    return refuse(
        cli_error(spawn_io_text(fmt::format("chmod {}", cage_control_chars(display_path(dir))),
                                std::error_code(errno, std::generic_category()))));
  }

  // The primary starts following its fork point only once the spawn is past every refusal.
  if (workspace.dock == "main" && !workspace.tip) (void)core::save_tip(workspace.layout, *fork);

  // The lane's position is seeded before its pointers make the directory a lane: opened, a lane
  // reads its heads, and one without them would read the store's. Until its tree is written,
  // none of the fork point's paths is on the lane's disk either, so they are marked never
  // written, not left to read as deletions its first capture would record; writing the tree
  // replaces the mark with the paths still unwritten. A spawn cut short before the pointers
  // leaves a registered directory holding only these seeds, which no verb opens as a lane and
  // the reap takes for the lane's beginnings.
  core::StoreLayout lane_layout = workspace.layout;
  lane_layout.store_dir = store;
  lane_layout.position_dir = lane_varn;
  {
    core::PathSet unwritten;
    if (const auto manifest = workspace.engine.graph_manifest(*fork)) {
      for (const auto& [path, entry] : *manifest) unwritten.insert(path);
    }
    if (auto seeded = core::save_never_materialized(lane_layout, unwritten); !seeded) {
      return refuse(cli_error(spawn_io_text("seed lane paths", seeded.error())));
    }
  }
  if (auto seeded = core::save_heads(lane_layout, {*fork}); !seeded) {
    return refuse(cli_error(spawn_io_text("seed lane heads", seeded.error())));
  }
  if (auto seeded = core::save_tip(lane_layout, *fork); !seeded) {
    return refuse(cli_error(spawn_io_text("seed lane tip", seeded.error())));
  }
  if (auto written = core::write_lane_pointers(lane_varn, store, id); !written) {
    return refuse(cli_error(spawn_io_text("write lane .varn", written.error())));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return refuse(std::move(persisted.error()));
  }

  auto lane = open_workspace_at(canonical);
  if (!lane) return refuse(cli_error(std::move(lane.error())));
  if (auto surfaced = surface_new_checkout(*lane); !surfaced) {
    return refuse(std::move(surfaced.error()));
  }
  if (lane->working_slot.kind == WorkingSlot::Kind::kNone) {
    if (auto next = core::mint_change_id_if_graph(lane->engine)) {
      lane->working_slot = WorkingSlot::next(*next);
      if (auto persisted = persist_position(*lane); !persisted) {
        return refuse(std::move(persisted.error()));
      }
    }
  }
  // Whole: from here a lane left behind is one the user has, not a spawn's remains. A mark that
  // cannot go only makes the lane's name clash advise a reap.
  (void)core::finish_lane_spawn(workspace.layout, id, spawn_mark);
  return LaneSpawn{id, canonical, session};
}

}  // namespace varn::cli
