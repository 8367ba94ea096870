// `varn seek`: one question asked of a repository without materializing it or writing to it —
// which paths a pathspec admits, which recorded lines match, or what one path records — answered
// for this repository, another varn repository on disk (read with its own identity), a git
// repository on disk or a git URL (through a cache position), or a relay or forge (through a
// cache position lent an identity). `--schema` prints the machine contract from anywhere; `--gc`
// tends the cache home.

#include <filesystem>
#include <memory>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/rebase.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/seek/seek_flags.hpp"
#include "varn-cli/verbs/seek/seek_gc.hpp"
#include "varn-cli/verbs/seek/seek_git.hpp"
#include "varn-cli/verbs/seek/seek_local.hpp"
#include "varn-cli/verbs/seek/seek_questions.hpp"
#include "varn-cli/verbs/seek/seek_render.hpp"
#include "varn-cli/verbs/seek/seek_schema.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-work/seek/seek_heads.hpp"
#include "varn-work/seek/seek_host.hpp"
#include "varn-work/seek/seek_sweep.hpp"
#include "varn-work/seek/seek_target.hpp"

namespace varn::cli::verbs {

namespace {

// The frame leaves PATH words as typed when --in names a target, since they name that target's
// paths. When the target is the repository the user stands in after all, its paths are typed
// relative to the current directory like any verb's, and are rebased here as the frame would.
std::expected<std::optional<SeekFlags>, CliError> seek_flags_for_this_repo(
    const VerbArgs& args, const SeekFlags& flags, const SeekTarget& target) {
  if (!flags.in || target.name.kind != SeekTargetKind::kVarnLocal) return std::nullopt;
  auto here = find_repo_root(".");
  if (!here || !here->found_from) return std::nullopt;
  auto root = canonical_start_dir(here->root);
  if (!root || display_path(*root) != target.name.resolved) return std::nullopt;
  auto rebased = rebase_path_args(args.spec(), args.words(), *here);
  if (!rebased) return std::unexpected(cli_error(std::move(rebased.error())));
  auto reread = read_seek_flags(VerbArgs(std::move(*rebased), args.spec()));
  if (!reread) return std::unexpected(std::move(reread.error()));
  return std::optional<SeekFlags>(std::move(*reread));
}

VerbResult seek_git_target(const Spawner& spawner, const SeekFlags& flags,
                           const SeekTarget& target) {
  const GitCachePosition* cache = target.git_cache ? &*target.git_cache : nullptr;
  const SeekQuestion& question = flags.question;
  if (question.kind == SeekQuestion::Kind::kRead) {
    auto bytes = seek_git_read(spawner, target.git(), flags.at, question.read_path, cache);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    seek_fresh_read_note(target.freshness);
    return std::make_unique<BytesOutcome>(std::move(*bytes));
  }
  auto answer = seek_git(spawner, target.git(), target.name, question, flags.at, flags.pathspec,
                         flags.bound, cache);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return seek_answer_outcome(std::move(*answer));
}

}  // namespace

VerbResult run_seek(const VerbArgs& args) {
  auto read = read_seek_flags(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->schema) return text_outcome(seek_schema() + "\n");
  if (read->gc) {
    auto report = seek_gc(args);
    if (!report) return std::unexpected(std::move(report.error()));
    return seek_gc_outcome(std::move(*report));
  }

  const OsSpawner spawner;
  auto target = seek_in_target(spawner, read->in, read->identity_from, read->fresh_window);
  if (!target) return std::unexpected(std::move(target.error()));
  auto here = seek_flags_for_this_repo(args, *read, *target);
  if (!here) return std::unexpected(std::move(here.error()));
  const SeekFlags& flags = *here ? **here : *read;
  if (auto swept = sweep_cache_to_cap(*target, flags.cache_cap); !swept) {
    return std::unexpected(std::move(swept.error()));
  }
  if (target->git() != nullptr) return seek_git_target(spawner, flags, *target);

  if (!target->workspace) invariant_broken("a target that is not git is a varn repository");
  Workspace& workspace = *target->workspace;
  const HostPosition* host = target->host ? &*target->host : nullptr;
  if (host != nullptr && !flags.at) {
    if (auto single = refuse_multi_head(workspace, target->name.spelling); !single) {
      return std::unexpected(std::move(single.error()));
    }
  }
  auto at_list = seek_at_list(workspace, flags.at);
  if (!at_list) return std::unexpected(std::move(at_list.error()));
  const SeekQuestion& question = flags.question;
  if (question.kind == SeekQuestion::Kind::kRead) {
    auto bytes = seek_read(workspace, host, flags.at, *at_list, question.read_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    seek_fresh_read_note(target->freshness);
    return std::make_unique<BytesOutcome>(std::move(*bytes));
  }
  auto answer =
      seek_local(workspace, host, question, *at_list, flags.pathspec, flags.bound, target->name);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return seek_answer_outcome(std::move(*answer));
}

}  // namespace varn::cli::verbs
