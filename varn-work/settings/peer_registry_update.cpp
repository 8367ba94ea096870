/*
 * Changes and lists registry files without letting a failed read pass for an empty registry. Both
 * update functions share one routine that locks the store, reads strictly, applies the caller's
 * change and writes the result; they differ in file name and wording. Listing reads without taking
 * the lock here.
 */
#include "varn-work/settings/peer_registry_update.hpp"

#include <fmt/format.h>

#include "varn-core/store/store_lock.hpp"
#include "varn-work/base/codec_cli_error.hpp"

namespace varn::work {

namespace {

// `noun` names what one line of the file holds, in the refusal.
std::expected<void, CliError> update_registry_file(
    const core::StoreLayout& layout, std::string_view file_name, std::string_view noun,
    const std::function<void(identity::PeerRegistry&)>& change) {
  // Taken before the read, not just before the write: otherwise two changes could start from the
  // same contents, and the second write would drop what the first added.
  auto lock = core::acquire_store_lock(layout);
  if (!lock) return std::unexpected(cli_error_from_codec(core::store_lock_error(lock.error())));
  const std::filesystem::path path = layout.store_dir / file_name;
  auto registry = identity::load_registry_strictly(path);
  if (!registry) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to rewrite {}: it exists but could not be read ({}), and rewriting it would "
        "drop every {} it holds — repair or move the file, then run this again",
        path.string(), registry.error().text, noun)));
  }
  // Runs at most once, under the lock and after a clean read. It returns nothing, so it cannot
  // cancel: the file is written even when the change left the registry as it was.
  change(*registry);
  if (auto written = identity::write_registry(path, *registry); !written) {
    // The system's text alone ("File too large") would not say which file could not be written.
    return std::unexpected(
        cli_error(fmt::format("could not write {}: {}", path.string(),
                              identity::identity_error_display(written.error()))));
  }
  return {};
}

}  // namespace

std::expected<void, CliError> update_peer_registry(
    const core::StoreLayout& layout, const std::function<void(identity::PeerRegistry&)>& change) {
  return update_registry_file(layout, "peers", "peer", change);
}

std::expected<void, CliError> update_runner_registry(
    const core::StoreLayout& layout, const std::function<void(identity::PeerRegistry&)>& change) {
  return update_registry_file(layout, "runners", "runner", change);
}

std::expected<identity::PeerRegistry, CliError> load_peers_for_listing(
    const std::filesystem::path& store_dir) {
  auto registry = identity::load_peers_strictly(store_dir);
  if (!registry) {
    return std::unexpected(cli_error(fmt::format(
        "cannot list the peers: {} exists but could not be read ({}) — until it is repaired or "
        "moved, no peer in it is known to this repository",
        (store_dir / "peers").string(), registry.error().text)));
  }
  // The move hands the registry over into an expected with a different error type, without copying
  // its contents.
  return std::move(*registry);
}

}  // namespace varn::work
