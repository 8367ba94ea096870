#pragma once
// The id that names this machine: 16 secure random bytes as 32 hex digits, kept as the key
// `machine-id` of the user's global configuration and minted on first use.

#include <optional>
#include <string>

namespace varn::work {

// Computed on the first call and reused for the rest of the process, "nothing" included.
// Nothing when there is no configuration directory to keep it in, or when it could not be
// stored (a global file that exists but cannot be read is left alone, not replaced).
std::optional<std::string> machine_id();

// One uncached computation: the stored id when present and not blank, else a freshly minted
// and stored one.
std::optional<std::string> read_or_mint_machine_id();

}  // namespace varn::work
