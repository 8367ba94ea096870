#pragma once
// The store-creation step of `init`, shared with the verbs that make positions of their own.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-work/workspace/init_store.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// The store of a new repository at `root`, its keys under the custody passphrase `init` would
// take (VARN_PASSPHRASE, else a prompt on a terminal), its first position and operation; answers
// the text `init` prints. `ready` runs on the whole store before it takes its name.
std::expected<std::string, CliError> create_new_repo_store(const std::filesystem::path& root,
                                                           const std::string& name,
                                                           const work::StoreReady& ready = {});

// Where in `init` another party may act: once the abandoned assemblies are swept, before the
// `.varn` found there is judged; and once the new store is whole beside `.varn`, before it
// takes that name.
enum class InitMoment : unsigned char { kAfterSweep, kBeforeRename };

#if defined(VARN_CRASH_POINTS)
// Test builds: runs `hook` once, in the next `init` of this process to reach `moment`, so a test
// makes another init (or anyone) act there: the race of two inits started together, made
// certain.
void race_init_for_testing(InitMoment moment, std::function<void()> hook);
#endif

}  // namespace varn::cli::verbs
