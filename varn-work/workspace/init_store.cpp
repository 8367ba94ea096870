#include "varn-work/workspace/init_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <system_error>
#include <utility>

#include "varn-core/clock.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-net/answer_body.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

namespace fs = std::filesystem;

// The refusal of a `.varn` already at the root; nothing when a store may be made there.
std::optional<std::string> existing_store_refusal(const fs::path& root, const fs::path& marker) {
  // Any store entry or key file already there belongs to a repository: writing a fresh identity
  // over a store that lost its `identity` file would replace the key its content is sealed to.
  // A `.varn` this user cannot list or enter may hold a repository's key: it reads as empty, and
  // making it private and filling it would write a fresh identity over that key.
  struct stat seen {};
  if (::lstat(marker.c_str(), &seen) == 0 &&
      ::faccessat(AT_FDCWD, marker.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format(
        "cannot read {}: {} — a store that cannot be read may hold a repository and its key, so "
        "nothing was created; make it readable (check its owner and mode), or move it aside, then "
        "run `varn init` again",
        marker.string(), std::strerror(errno));
  }
  if (core::has_store_entries(marker)) {
    return fmt::format("already a varn repo at {}", root.string());
  }
  return std::nullopt;
}

// Creates the store directory and persists the empty engine into it, with the given slot.
std::expected<Workspace, std::string> assemble_store(const fs::path& root,
                                                     const fs::path& store_dir,
                                                     const std::string& name, WorkingSlot slot) {
  // A `.varn` the user made a link to a folder of theirs is filled where it points: their choice.
  if (auto made =
          core::create_store_directory(store_dir, core::ExistingDirectory::kTakeThroughLink);
      !made) {
    return std::unexpected(
        fmt::format("create {}: {}", made.error().path.string(), made.error().error.message()));
  }
  net::set_answer_staging_dir(store_dir);
  Workspace workspace;
  workspace.root = root;
  workspace.store_dir = store_dir;
  workspace.layout = core::StoreLayout::primary(store_dir);
  workspace.identity_name = name;
  workspace.engine = core::Engine(root, name);
  const core::VerbClock clock = core::read_verb_clock();
  workspace.now = clock.opening;
  workspace.recorded_now = clock.recorded;
  workspace.position_as_read.reset();
  workspace.working_slot = slot;
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(persisted.error().message);
  }
  return workspace;
}

std::expected<Workspace, std::string> init_store_at(const fs::path& root, const std::string& name) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", root.string(), ec.message()));
  const fs::path marker = root / ".varn";
  if (auto refused = existing_store_refusal(root, marker)) return std::unexpected(*refused);
  return assemble_store(root, marker, name, WorkingSlot::none());
}

}  // namespace varn::work
