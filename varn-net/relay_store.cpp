#include "varn-net/relay_store.hpp"

#include "varn-core/clock.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/sweep.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/listings.hpp"

namespace varn::net {

namespace fs = std::filesystem;

namespace {

NetError engine_error(const codec::CodecError& error) {
  return NetError{NetError::Kind::kEngine, codec::codec_error_display(error)};
}

fs::path grants_dir(const fs::path& dir) {
  return dir / "grants";
}

}  // namespace

bool is_relay_store(const fs::path& dir) {
  auto bytes = core::read_file_once(dir / "role");
  if (!bytes) return false;
  const std::string text(bytes->begin(), bytes->end());
  if (!core::is_valid_utf8(text)) return false;
  return core::trim_unicode_space(text) == "relay";
}

NetResult<core::Engine> open_relay_store(const fs::path& dir) {
  auto engine = core::load_engine_at(dir);
  if (!engine) return std::unexpected(engine_error(engine.error()));
  return std::move(*engine);
}

NetResult<core::GcReport> relay_collect(core::Engine& engine, const fs::path& dir, bool dry_run,
                                        bool pack) {
  // The mailbox must list before the store is collected, so an unreadable one stops the whole
  // collection before anything is deleted.
  if (auto listed = core::list_store_dir(grants_dir(dir)); !listed) {
    return std::unexpected(engine_error(listed.error()));
  }
  auto report = core::gc_collect(engine, dir, dry_run, pack, /*relay=*/true);
  if (!report) return std::unexpected(engine_error(report.error()));
  auto mailbox = core::sweep_interrupted_writes(grants_dir(dir), core::now_secs(),
                                                core::kInterruptedWriteAge, dry_run);
  if (!mailbox) return std::unexpected(engine_error(mailbox.error()));
  report->mailbox_swept = *mailbox;
  return *report;
}

NetResult<core::StoreCensus> relay_store_census(const core::Engine& engine, const fs::path& dir) {
  auto census = core::open_store_summary(engine, dir);
  if (!census) return std::unexpected(engine_error(census.error()));
  auto mailbox = core::sweep_interrupted_writes(grants_dir(dir), core::now_secs(),
                                                core::kInterruptedWriteAge, true);
  if (!mailbox) return std::unexpected(engine_error(mailbox.error()));
  census->stages += mailbox->count;
  census->stage_bytes += mailbox->bytes;
  return *census;
}

}  // namespace varn::net
