#pragma once
// Keeping outside text from steering a terminal. Text that arrives from a peer (a host's answer,
// a name it chose, a reason it gave) is caged before it is shown to a person; every layer that
// quotes peer text, the network client included, reaches it here.

#include <cstddef>
#include <string>
#include <string_view>

namespace varn::codec {

// True when the text holds a character that caging replaces: C0 controls other than TAB, DEL,
// C1 controls, or bytes that are not valid UTF-8.
bool needs_caging(std::string_view text);

// C0 controls (TAB excepted) become their visible pictures U+2400..U+241F, DEL becomes U+2421,
// C1 controls and invalid bytes become U+FFFD; everything else stays.
std::string cage_control_chars(std::string_view text);

// Outside text echoed in a message: cut at `limit` bytes (back to a character boundary) and
// marked "…" when longer, so a hostile line cannot make a message of any size, then caged.
std::string cage_echo(std::string_view text, std::size_t limit = 200);

}  // namespace varn::codec
