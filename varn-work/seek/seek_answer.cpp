/*
 * Gives the target kinds their text names and shortens hit lines to a byte budget. clip_hits
 * applies clip_hit to the lines of one path and keeps their order and numbers.
 */
#include "varn-work/seek/seek_answer.hpp"

namespace varn::work {

std::string_view seek_target_kind_text(SeekTargetKind kind) {
  switch (kind) {
    case SeekTargetKind::kVarnLocal:
      return "varn-local";
    case SeekTargetKind::kVarnRemote:
      return "varn-remote";
    case SeekTargetKind::kGitLocal:
      return "git-local";
    case SeekTargetKind::kGitRemote:
      return "git-remote";
  }
  return "varn-local";
}

SeekHit clip_hit(std::uint64_t line, std::string_view text, std::optional<std::uint64_t> budget) {
  if (!budget || text.size() <= *budget) return {line, std::string(text), false};
  // Cut where a character starts, so the kept text is never a broken sequence.
  std::size_t cut = static_cast<std::size_t>(*budget);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {line, std::string(text.substr(0, cut)), true};
}

std::vector<SeekHit> clip_hits(std::span<const NumberedLine> lines,
                               std::optional<std::uint64_t> budget) {
  std::vector<SeekHit> hits;
  hits.reserve(lines.size());
  for (const NumberedLine& numbered : lines)
    hits.push_back(clip_hit(numbered.line, numbered.text, budget));
  return hits;
}

}  // namespace varn::work
