#pragma once
// The re-grant wave of `migrate` and `maroon` on disk: one targeted grant bundle per remaining
// grantee, `grant-{name}.bundle` in the directory the user named. Each bundle carries a content
// key in the clear, so it is written for its owner alone, and a wave the next capture would take
// into the repository is refused before the re-seal is persisted.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn-core/engine/reseal.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// `dir` joined with "grant-{grantee}.bundle".
std::filesystem::path regrant_file(const std::string& dir, std::string_view grantee);

// In wave order, the first bundle whose grantee name would not name a file inside `dir` (a path
// separator or NUL in it), whose file the next capture of any working tree over the store would
// record, or that lies in the store or a tree's `.varn` or `.git`, is refused (code error).
// Writes nothing.
std::expected<void, CliError> refuse_regrant_destinations(const Workspace& workspace,
                                                          const std::string& dir,
                                                          const core::RegrantWave& wave);

// The one persist of a re-seal: signs the new version in memory (an unsigned re-seal would never
// travel, and every later re-seal would take it for work in progress), checks the wave's files
// (refuse_regrant_destinations), then persists the position. Nothing reaches disk on a refusal.
std::expected<void, CliError> sign_and_persist_reseal(Workspace& workspace,
                                                      const core::ResealResult& result,
                                                      const std::string& dir);

// Creates `dir` with its missing parents ("create {dir}: {error}"), then writes each bundle in
// order, owner-only and through a temporary file, replacing what stood at the name ("write
// {file}: {error}" stops at the first failure, the earlier files staying written). Answers one
// report line per file: "  grant bundle for {name}: {file} ({size} bytes) — send to {name} then
// `varn apply`". An empty wave creates nothing and answers an empty text.
std::expected<std::string, CliError> write_regrant_wave(const std::string& dir,
                                                        const core::RegrantWave& wave);

}  // namespace varn::work
