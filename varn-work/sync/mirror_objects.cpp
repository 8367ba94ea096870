/*
 * Opens one stored object with the keyring and clock of a freshly flushed view, and sorts the
 * result into plaintext, a closed object that keeps its label, or an error.
 */
#include "varn-work/sync/mirror_objects.hpp"

#include <utility>

#include "varn-codec/sealed_object.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<MirrorRead, codec::CodecError> read_object_for_mirror(Workspace& workspace,
                                                                    const codec::Oid& address) {
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto object = view.engine.objects().read_object(address);
  if (!object) return std::unexpected(std::move(object.error()));
  // Copied before the open, because a refused open yields only an error and both answers carry the
  // visibility.
  codec::Visibility visibility = (*object)->visibility;
  auto plain = codec::read_sealed_object(**object, address, view.engine.keyring, view.now);
  if (plain) return MirrorObject{std::move(*plain), std::move(visibility)};
  switch (plain.error().kind()) {
    // Just these two kinds become an answer.
    case codec::CodecErrorKind::Unauthorized:
    case codec::CodecErrorKind::Embargoed:
      return MirrorObjectNotReadable{std::move(visibility)};
    default:
      return std::unexpected(std::move(plain.error()));
  }
}

}  // namespace varn::work
