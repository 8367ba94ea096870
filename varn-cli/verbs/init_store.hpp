#pragma once
// The store-creation step of `init`, shared with the verbs that make positions of their own.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli::verbs {

// Creates `<root>/.varn` with the empty engine and an empty position, refusing when it already
// holds any store entry or key file. The refusal is the text users see.
std::expected<Workspace, std::string> init_store_at(const std::filesystem::path& root,
                                                    const std::string& name);

#if defined(VARN_CRASH_POINTS)
// Test builds: runs `hook` once, in the next `init` of this process, when its store is whole in
// the folder it was assembled in and is about to take the name `.varn`: a test makes another
// init finish there at that moment, the race two inits started together run.
void before_store_takes_its_name_for_testing(std::function<void()> hook);
#endif

}  // namespace varn::cli::verbs
