#include "varn-core/store/loss_ledger.hpp"

#include <set>

#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

namespace {

std::unexpected<AcceptLossError> failed(codec::CodecError error) {
  return std::unexpected(AcceptLossError{std::move(error)});
}

}  // namespace

std::expected<VerifyReport, AcceptLossError> verify_and_record_losses(
    const std::filesystem::path& store_dir) {
  auto report = verify_repository(store_dir);
  if (!report) return failed(std::move(report.error()));
  if (report->missing.empty()) return std::move(*report);

  const StoreLayout layout = StoreLayout::primary(store_dir);
  auto lock = acquire_store_lock(layout);
  if (!lock) {
    return failed(store_lock_error(lock.error()));
  }
  // The verification ran without the lock, beside whatever was writing: a repack may have moved
  // an object it did not see. Under the lock no repack runs, so each absent address is looked up
  // once more and only what is still absent is recorded as lost.
  std::set<codec::Oid> absent;
  for (const MissingObject& missing : report->missing) absent.insert(missing.address);
  auto present = rehash_addresses(objects_path(layout), absent);
  if (!present) return failed(std::move(present.error()));
  std::erase_if(report->missing, [&](const MissingObject& missing) {
    return present->sizes.contains(missing.address);
  });
  if (report->missing.empty()) return std::move(*report);
  auto lost = load_lost(layout);
  if (!lost) return failed(std::move(lost.error()));
  for (const MissingObject& missing : report->missing) lost->insert(missing.address);
  if (auto saved = save_lost(layout, *lost); !saved) {
    return std::unexpected(AcceptLossError{saved.error()});
  }
  return std::move(*report);
}

}  // namespace varn::core
