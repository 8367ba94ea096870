#pragma once
// `varn purges`: burn requests held back because their signer is no registered peer. Listing them
// reads only; `--trust` registers the burner as a peer and honours every request of its that is
// held, destroying the bytes they name; `--discard` drops the requests and keeps the bytes.

#include <expected>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

std::expected<std::string, CliError> list_held_purges(const Workspace& workspace);
// `key_text` is the typed burner key: 64 hex digits in either letter case.
std::expected<std::string, CliError> trust_held_purges(Workspace& workspace,
                                                       std::string_view key_text);
std::expected<std::string, CliError> discard_held_purges(Workspace& workspace,
                                                         std::string_view key_text);

}  // namespace varn::cli
