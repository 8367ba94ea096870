#pragma once
// Words of a command line the user is shown to paste into a POSIX shell, such as the
// `varn peer add <name> <key line>` that `whoami` and `id rotate` print.

#include <string>
#include <string_view>

namespace varn::work {

// The text as one shell word that pastes back as itself: unchanged when it is not empty and
// every character is an ASCII letter, digit or one of `@%+=:,./_-`; otherwise between single
// quotes, each `'` inside written `'\''`. Control characters are caged first, so the line can
// neither steer the terminal nor hide what it runs.
std::string paste_ready_word(std::string_view text);

}  // namespace varn::work
