#include "varn-core/sync/bundle_apply.hpp"

namespace varn::core {

codec::CodecResult<ApplyReport> apply_bundle(Engine& /*engine*/, codec::ByteView /*bytes*/,
                                             const ApplyOptions& /*options*/) {
  return std::unexpected(codec::CodecError::backend("applying a bundle is not built yet"));
}

}  // namespace varn::core
