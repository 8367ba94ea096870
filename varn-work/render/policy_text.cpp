/*
 * Puts a visibility into words, either in full with an embargo's reveal day or as the bare tier.
 */
#include "varn-work/render/policy_text.hpp"

#include "varn-work/render/short_forms.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/text.hpp"

namespace varn::work {

std::string policy_display(const codec::Visibility& visibility) {
  if (visibility.is_embargoed()) return "embargoed until " + format_utc_day(visibility.reveal_at());
  return policy_label(visibility, false);
}

std::string_view tier_word(const codec::Visibility& visibility) {
  switch (visibility.tier()) {
    case codec::Visibility::Tier::Internal:
      return "internal";
    case codec::Visibility::Tier::Restricted:
      return "restricted";
    case codec::Visibility::Tier::Embargoed:
      return "embargoed";
  }
  // Reached when tier() holds a value outside the three enumerators, since each of those returns
  // inside the switch.
  return "internal";
}

}  // namespace varn::work
