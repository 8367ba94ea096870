/*
 * Pairs two manifests path by path, keeps the paths whose seal differs between them, and turns the
 * result into a short text report. seal_moves does the comparing and any reading of objects;
 * render_seal_moves only formats the records it is given. Policy text and paths go through
 * cage_control_chars on their way into the report.
 */
#include "varn-work/tree/seal_moves.hpp"

#include <fmt/format.h>

#include "varn-codec/path_order.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

bool seal_moves_published(const core::Engine& engine, const codec::Oid& address) {
  return core::object_is_published(engine, address).value_or(false);
}

std::string seal_moves_label(const codec::Visibility& visibility, bool published) {
  return cage_control_chars(published ? std::string("published") : policy_display(visibility));
}

}  // namespace

std::vector<SealMoved> seal_moves(const core::Engine& engine, const codec::ManifestMap& before,
                                  const codec::ManifestMap& after) {
  std::vector<SealMoved> moves;
  // Both maps are in path order: one walk pairs them.
  auto old = before.begin();
  for (const auto& [path, entry] : after) {
    // Zero only when `old` stands on this very path. A matched entry is not stepped past at once;
    // the comparison with the next path does that.
    int c = -1;
    while (old != before.end() && (c = codec::compare_paths(old->first, path)) < 0) ++old;
    // With the older map used up, no later path can pair.
    if (old == before.end()) break;
    if (c != 0) continue;
    const codec::ManifestEntry& was = old->second;
    SealMoved move{path, was.visibility, false, entry.visibility, false};
    if (!codec::visibility_same_seal(was.visibility, entry.visibility)) {
      // Both published flags stay false here, so the report shows the two policies and no header
      // is read.
      moves.push_back(std::move(move));
      continue;
    }
    // The seals agree, so only Internal content can still differ, by being published on one side;
    // equal addresses name one object, which cannot differ from itself.
    if (!entry.visibility.is_internal() || was.address == entry.address) continue;
    move.before_published = seal_moves_published(engine, was.address);
    move.after_published = seal_moves_published(engine, entry.address);
    if (move.before_published != move.after_published) moves.push_back(std::move(move));
  }
  return moves;
}

std::string render_seal_moves(std::span<const SealMoved> moves) {
  if (moves.empty()) return {};
  std::string out =
      fmt::format("seal moved ({} path{}):\n", moves.size(), moves.size() == 1 ? "" : "s");
  for (const SealMoved& move : moves) {
    out += fmt::format("  {} → {}  {}\n", seal_moves_label(move.before, move.before_published),
                       seal_moves_label(move.after, move.after_published),
                       cage_control_chars(codec::to_slash_path(move.path)));
  }
  return out;
}

}  // namespace varn::work
