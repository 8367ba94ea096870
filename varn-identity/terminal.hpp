#pragma once
// The terminal, reached directly: whether the standard streams are terminals, and a line read
// from the controlling terminal without echo (passphrases never pass through standard input,
// so a pipe can neither feed nor capture them).

#include <expected>
#include <string>
#include <string_view>

#include "varn-identity/secret_text.hpp"

namespace varn::identity::terminal {

bool stdin_is_terminal();
bool stdout_is_terminal();

// Shows the prompt on the controlling terminal (/dev/tty), reads one line with echo turned off
// and gives it back without its line ending. Echo is restored afterwards, also when the process
// is interrupted meanwhile. Without a controlling terminal the text says a terminal is needed for
// the passphrase; on a read error it is the system's error text.
std::expected<SecretText, std::string> read_hidden_line(std::string_view prompt);

}  // namespace varn::identity::terminal
