// `varn seek`: one question asked of a repository without materializing it or writing to it —
// which paths a pathspec admits, which recorded lines match, or what one path records — answered
// for this repository, another varn repository on disk (read with that repository's own
// identity), or a relay or forge through its cache position (read with a lent identity).
// `--schema` prints the machine contract from anywhere.

#include <memory>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/seek/seek_flags.hpp"
#include "varn-cli/verbs/seek/seek_local.hpp"
#include "varn-cli/verbs/seek/seek_questions.hpp"
#include "varn-cli/verbs/seek/seek_render.hpp"
#include "varn-cli/verbs/seek/seek_schema.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-work/seek/seek_heads.hpp"
#include "varn-work/seek/seek_host.hpp"
#include "varn-work/seek/seek_target.hpp"

namespace varn::cli::verbs {

VerbResult run_seek(const VerbArgs& args) {
  auto flags = read_seek_flags(args);
  if (!flags) return std::unexpected(std::move(flags.error()));
  if (flags->schema) return text_outcome(seek_schema() + "\n");

  auto target = seek_in_target(flags->in, flags->identity_from, flags->fresh_window);
  if (!target) return std::unexpected(std::move(target.error()));
  // Only a question that refreshed a cache position sweeps the cache home; a repository on disk
  // has none, so nothing under the cache home is touched.
  if (!target->workspace) invariant_broken("every target this build opens is a varn repository");
  Workspace& workspace = *target->workspace;
  const HostPosition* host = target->host ? &*target->host : nullptr;

  if (host != nullptr && !flags->at) {
    if (auto single = refuse_multi_head(workspace, target->name.spelling); !single) {
      return std::unexpected(std::move(single.error()));
    }
  }
  auto at_list = seek_at_list(workspace, flags->at);
  if (!at_list) return std::unexpected(std::move(at_list.error()));
  const SeekQuestion& question = flags->question;
  if (question.kind == SeekQuestion::Kind::kRead) {
    auto bytes = seek_read(workspace, host, flags->at, *at_list, question.read_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (host != nullptr) seek_fresh_read_note(host->freshness);
    return std::make_unique<BytesOutcome>(std::move(*bytes));
  }
  auto answer =
      seek_local(workspace, host, question, *at_list, flags->pathspec, flags->bound, target->name);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return seek_answer_outcome(std::move(*answer));
}

}  // namespace varn::cli::verbs
