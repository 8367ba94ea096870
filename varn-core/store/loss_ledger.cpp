#include "varn-core/store/loss_ledger.hpp"

#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

codec::CodecResult<VerifyReport> verify_and_record_losses(const std::filesystem::path& store_dir) {
  auto report = verify_repository(store_dir);
  if (!report) return report;
  if (report->missing.empty()) return report;

  const StoreLayout layout = StoreLayout::primary(store_dir);
  auto lock = acquire_store_lock(layout);
  if (!lock) {
    return std::unexpected(codec::CodecError::backend(
        "take the store lock " + lock.error().path.string() + ": " + lock.error().error.message()));
  }
  auto lost = load_lost(layout);
  if (!lost) return std::unexpected(lost.error());
  for (const MissingObject& missing : report->missing) lost->insert(missing.address);
  if (auto saved = save_lost(layout, *lost); !saved) {
    return std::unexpected(
        codec::CodecError::backend("write lost ledger: " + saved.error().message()));
  }
  return report;
}

}  // namespace varn::core
