#include "varn-codec/readers_now.hpp"

#include <algorithm>

namespace varn::codec {

ReadersNow readers_now(const Visibility& visibility, bool published, std::uint64_t now) {
  if (reaches_world(visibility, published)) return {Reach::kWorld, {}};
  switch (visibility.tier()) {
    case Visibility::Tier::Internal:
      return {Reach::kEveryone, {}};
    case Visibility::Tier::Embargoed:
      return {visibility.reveal_at() <= now ? Reach::kEveryone : Reach::kNobody, {}};
    case Visibility::Tier::Restricted:
      break;
  }
  const std::vector<std::string>& named = visibility.holders();
  if (std::ranges::find(named, kHolderEveryone) != named.end()) return {Reach::kEveryone, {}};
  ReadersNow readers{Reach::kHolders, named};
  std::ranges::sort(readers.holders);
  const auto repeats = std::ranges::unique(readers.holders);
  readers.holders.erase(repeats.begin(), repeats.end());
  return readers;
}

bool reaches_world(const Visibility& visibility, bool published) {
  return published || recipients_include_world(visibility.holders());
}

bool widens_readers(const ReadersNow& before, const ReadersNow& after) {
  if (before.reach != Reach::kHolders || after.reach != Reach::kHolders) {
    return after.reach > before.reach;
  }
  if (before.holders.empty() || after.holders.empty()) return false;
  return !std::ranges::includes(before.holders, after.holders);
}

SealMove seal_move(const ReadersNow& before, const ReadersNow& after) {
  if (!widens_readers(before, after)) return SealMove::kNoWider;
  return after.reach == Reach::kWorld ? SealMove::kPublication : SealMove::kDemotion;
}

}  // namespace varn::codec
