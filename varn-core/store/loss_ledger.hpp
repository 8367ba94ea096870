#pragma once
// Accepting losses: a verification whose missing objects are recorded in the store's `lost`
// ledger, so that later verifications report them as acknowledged rather than missing.

#include <filesystem>

#include "varn-codec/codec_error.hpp"
#include "varn-core/store/verify.hpp"

namespace varn::core {

// Verifies the store; when objects are missing, adds them to `lost` under the store lock. The
// report's missing entries are the addresses just accepted. Nothing is locked or written when
// nothing is missing.
codec::CodecResult<VerifyReport> verify_and_record_losses(const std::filesystem::path& store_dir);
inline codec::CodecResult<VerifyReport> accept_losses(const std::filesystem::path& store_dir) {
  return verify_and_record_losses(store_dir);
}

}  // namespace varn::core
