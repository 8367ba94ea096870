/*
 * Collects what this position can see of tickets and hands it to the ticket library to assemble.
 * load_tickets fills one TicketLoadInputs in dependency order: landed main and the position come
 * first because the forge view is read against both, then the files of the forge's changes, then
 * the working tree. EngineTicketHistory answers the library's questions about the change graph
 * during assembly. The offline switch must be set before the load, which passes it to the forge
 * read.
 */
#include "varn-work/ticket/ticket_load.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "varn-codec/manifest.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/graph_walks.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// One value per thread, so it has to be set on the same thread that later runs the load.
thread_local bool ticket_offline_switch = false;

// Visits the entries of a manifest that lie under `tickets`, in path order: those before it are
// passed over and the walk stops at the first path past it.
void visit_manifest_tickets(const codec::Manifest& manifest,
                            const std::function<void(std::string_view, const codec::Oid&)>& visit) {
  codec::ManifestEntryWalk walk(manifest);
  bool inside = false;
  while (walk.next()) {
    if (ticket::tickets_dir(walk.path())) {
      inside = true;
      visit(walk.path(), walk.address());
    } else if (inside) {
      break;
    }
  }
}

}  // namespace

void set_ticket_offline(bool offline) {
  ticket_offline_switch = offline;
}
bool ticket_offline() {
  return ticket_offline_switch;
}

// Returns a reference into the cached map, valid as long as this object lives; later calls reuse
// the first result.
const std::map<codec::Oid, std::uint64_t>& EngineTicketHistory::version_ranks() const {
  if (!ranks_) ranks_ = core::graph_version_ranks(engine_);
  return *ranks_;
}

std::vector<codec::Oid> EngineTicketHistory::parents(const codec::Oid& version) const {
  return engine_.graph_parents(version);
}

// False means the graph has no node for the version. A known version without tickets still returns
// true, with no visits made.
bool EngineTicketHistory::for_each_ticket_entry(
    const codec::Oid& version,
    const std::function<void(std::string_view, const codec::Oid&)>& visit) const {
  const codec::ChangeNode* node = engine_.graph_node(version);
  if (node == nullptr) return false;
  visit_manifest_tickets(node->manifest, visit);
  return true;
}

// Depth-first over an explicit stack that pairs the path on disk with the repository path, built
// with "/" on every platform: the file `meta` in directory `kkkkkkkk` becomes
// "tickets/kkkkkkkk/meta". The result is not sorted.
std::expected<std::vector<ticket::DiskFile>, CliError> walk_ticket_tree(
    const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<ticket::DiskFile> found;
  const fs::path start = root / "tickets";
  std::error_code ec;
  // A linked `tickets` is passed over like any link: its files lie outside the working tree.
  if (fs::symlink_status(start, ec).type() == fs::file_type::symlink) return found;
  std::vector<std::pair<fs::path, std::string>> stack{{start, "tickets"}};
  while (!stack.empty()) {
    auto [dir, repo_path] = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // Covers both a repository without `tickets` and a subdirectory deleted after its parent was
      // listed.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(cli_error(fmt::format("read {}: {}", dir.string(), ec.message())));
    }
    // A failed increment turns the iterator into the end value, so the loop just stops; the check
    // of `ec` after it tells a failure from a finished directory.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      if (codec::find_utf8_fault(name)) continue;
      std::error_code type_ec;
      // Looks at the entry itself and not at what a link points to; otherwise a linked directory
      // would be followed out of the tree or into a cycle.
      const fs::file_status status = entry.symlink_status(type_ec);
      if (type_ec) {
        if (type_ec == std::errc::no_such_file_or_directory) continue;
        return std::unexpected(
            cli_error(fmt::format("read {}: {}", dir.string(), type_ec.message())));
      }
      if (status.type() == fs::file_type::symlink) continue;
      std::string child = repo_path + "/" + name;
      if (status.type() == fs::file_type::directory) {
        stack.emplace_back(entry.path(), std::move(child));
      } else {
        found.push_back({std::move(child), entry.path()});
      }
    }
    if (ec)
      return std::unexpected(cli_error(fmt::format("read {}: {}", dir.string(), ec.message())));
  }
  return found;
}

std::expected<ticket::LoadedTickets, CliError> load_tickets(Workspace& workspace,
                                                            const AdoptVersion& adopt,
                                                            const LandedMainSource& landed_main) {
  ticket::TicketLoadInputs inputs;
  // No landed main is normal and leaves the field unset, as does an adoption that answers false;
  // an adoption error ends the load.
  if (const std::optional<codec::Oid> landed = landed_main(workspace)) {
    auto held = adopt(workspace, *landed);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) inputs.landed_main = *landed;
  }
  if (auto position = readable_version(workspace)) inputs.position = *position;
  inputs.forge =
      read_forge_view(workspace, ticket_offline(), inputs.landed_main, inputs.position, adopt);
  for (const ticket::ForgeChange& change : inputs.forge.changes) {
    // Keeps one element per change in the same order, so forge_files[i] belongs to
    // forge.changes[i].
    inputs.forge_files.push_back(forge_change_files(workspace, change));
  }
  auto disk = walk_ticket_tree(workspace.root);
  if (!disk) return std::unexpected(std::move(disk.error()));
  inputs.disk = std::move(*disk);
  const EngineTicketHistory history(workspace.engine);
  return ticket::assemble_loaded_tickets(history, std::move(inputs));
}

}  // namespace varn::work
