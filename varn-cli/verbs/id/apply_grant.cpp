#include "varn-cli/verbs/id/apply_grant.hpp"

#include <string>
#include <utility>
#include <variant>

#include "varn-codec/bundle.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-work/base/codec_cli_error.hpp"

namespace varn::cli {

std::expected<bool, CliError> apply_grant_with_identity(
    Workspace& workspace, codec::ByteView bundle_bytes, const codec::PublicKey& sender,
    std::optional<std::string_view> source_url) {
  // The deposit is only worth remembering for a sealed-key grant; anything else is left for the
  // application below to refuse.
  std::optional<std::pair<std::string, codec::Oid>> deposit;
  if (source_url) {
    if (auto bundle = codec::decode_bundle(bundle_bytes); bundle) {
      if (const auto* grant = std::get_if<codec::SealedKeyGrant>(&bundle->fields)) {
        deposit.emplace(std::string(*source_url), grant->content_address);
      }
    }
  }
  if (!workspace.keypair)
    return std::unexpected(cli_error("this repo has no keypair (run `varn keygen`)"));

  auto filed = core::apply_sealed_grant(workspace.engine, bundle_bytes, sender, workspace.now,
                                        *workspace.keypair);
  if (!filed) return std::unexpected(cli_error_from_codec(filed.error()));
  if (deposit) core::deposit_record_new(workspace.engine, deposit->first, deposit->second, sender);
  return *filed;
}

}  // namespace varn::cli
