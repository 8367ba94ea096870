/*
 * Decides from the visibility of a change's recorded paths whether prose may be recorded on it.
 * plaintext_gate fetches the manifest, counts the entries that are not Internal, and returns
 * either success or an error that names some of them. It only reads the workspace and records
 * nothing, so a verb has to call it before it writes the text.
 */
#include "varn-work/attest/plaintext_gate.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "varn-work/position/selectors.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Caps the names in a refusal, not the count: seven narrower paths give five names and ", and 2
// more".
constexpr std::size_t kGateNamedPaths = 5;

}  // namespace

std::expected<void, CliError> plaintext_gate(const Workspace& workspace,
                                             const codec::Oid& subject) {
  const std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(subject);
  // Only an absent manifest is refused here; an empty one goes on, finds no narrower path and
  // passes.
  if (!manifest) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to record text about {}: this position cannot read that change's recorded "
        "tree, so it cannot tell whether every path in it is Internal. An unreadable tree is a "
        "REFUSAL, not an empty one — the attestation lane is PLAINTEXT and a note or a message on "
        "it reaches every holder of the change, so a gate that cannot tell must refuse (ADR "
        "0084). If this position is shallow, `varn fetch --deepen all` gives it the history to "
        "answer with.",
        short_version(subject))));
  }
  std::size_t narrower = 0;
  std::vector<std::string> named;
  for (const auto& [path, entry] : *manifest) {
    if (entry.visibility.is_internal()) continue;
    // Counted even after the names have reached their cap, as the total and the "more" figure both
    // come from it.
    ++narrower;
    // A path of a received change is a peer's text: caged so it cannot repaint the terminal.
    if (named.size() < kGateNamedPaths) named.push_back(cage_control_chars(path));
  }
  if (narrower == 0) return {};
  const std::string list = render_detail::join(named, ", ");
  const std::string more =
      narrower > kGateNamedPaths ? fmt::format(", and {} more", narrower - kGateNamedPaths) : "";
  return std::unexpected(cli_error(fmt::format(
      "refusing to record text about {}: it records {} path{} sealed narrower than Internal "
      "({}{}). Text on the attestation lane is PLAINTEXT — it carries no key and no grant list, "
      "and it travels to every holder of this change, including one holding no content key at "
      "all. So it may only be written where every recorded path is already readable to everyone "
      "who receives the change (ADR 0084). Write it on a change that is wholly Internal, or put "
      "the remark somewhere with a seal of its own.",
      short_version(subject), narrower, narrower == 1 ? "" : "s", list, more)));
}

}  // namespace varn::work
