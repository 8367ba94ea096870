#pragma once
// Accepting losses: a verification whose missing objects are recorded in the store's `lost`
// ledger, so that later verifications report them as acknowledged rather than missing.

#include <expected>
#include <filesystem>
#include <system_error>
#include <variant>

#include "varn-codec/codec_error.hpp"
#include "varn-core/store/verify.hpp"

namespace varn::core {

// Why accepting losses failed: the verification, the store lock or the reload of `lost` (a codec
// error), or the save of the ledger itself (the write's I/O error), which the verb reports in
// words of its own.
struct AcceptLossError {
  std::variant<codec::CodecError, std::error_code> cause;
};

// Verifies the store; when objects are missing, takes the store lock, looks each of them up again
// and adds those still absent to `lost`. The report's missing entries are the addresses just
// accepted. Nothing is locked or written when nothing is missing.
std::expected<VerifyReport, AcceptLossError> verify_and_record_losses(
    const std::filesystem::path& store_dir);
inline std::expected<VerifyReport, AcceptLossError> accept_losses(
    const std::filesystem::path& store_dir) {
  return verify_and_record_losses(store_dir);
}

}  // namespace varn::core
