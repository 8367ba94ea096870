// `varn op log` lists the position's operation log, newest first; `varn op restore <n> [--force]`
// jumps the view to operation n. Plain text only.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/oplog.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/position_faults.hpp"

namespace varn::cli {

namespace {

// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> op_number_word(std::string_view word) {
  // Takes off one plus sign at most: "+12" is read as 12, "+" alone is left empty and refused, and
  // "++12" fails on its second plus in the loop.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  // With digits alone left, the remaining failure is overflow: 4294967295 is accepted and
  // 4294967296 is refused. Leading zeros are harmless, so "007" gives 7.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace verbs {

namespace {

VerbResult op_log_verb() {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto records = core::load_op_log(workspace->layout);
  if (!records) return std::unexpected(cli_error_from_codec(records.error()));
  return text_outcome(render_op_log(*records));
}

VerbResult op_restore_verb(const VerbArgs& leaf_args) {
  const std::vector<std::string> words = leaf_args.positionals();
  // words[0] is "restore" itself, so the operation number needs a second word.
  if (words.size() < 2) {
    return std::unexpected(cli_error("usage: varn op restore <op-number> [--force]"));
  }
  // Parsed before the repository is opened, so a mistyped number is answered without one.
  const std::optional<std::uint32_t> n = op_number_word(words[1]);
  if (!n) {
    return std::unexpected(cli_error(
        fmt::format("op restore expects an operation number, got '{}'", cage_echo(words[1]))));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const bool force = leaf_args.has_flag("--force");
  // Whether an operation n exists has not been checked up to here; the parser lets through any
  // 32-bit number, 0 included.
  auto report = apply_op_restore(*workspace, OpRestoreMode::kRestore, *n, force);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(render_op_outcome(op_restore_outcome(*report)));
}

}  // namespace

VerbResult run_op(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("op");
  // A bare `varn op` is taken as `varn op log`.
  const std::string sub = args.subcommand_word(leaves).value_or("log");
  // The two names are compared here before the leaf table is asked, so a leaf added to the table
  // stays unreachable until it is named on this line too. An unknown name and one absent from the
  // table both end as null.
  const ArgSpec* leaf = sub == "log" || sub == "restore" ? find_leaf(leaves, sub) : nullptr;
  if (leaf == nullptr) {
    return std::unexpected(cli_error(
        fmt::format("unknown op subcommand '{}' — use `varn op log` or `varn op restore <n>`",
                    cage_echo(sub))));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  // The log is what mends a damaged position file: it is read, and written back, over one.
  open_positions_with_faulty_records();
  // Both functions open the repository themselves, so the call above has to come before either.
  // After this line restore is the one name left.
  if (sub == "log") return op_log_verb();
  return op_restore_verb(*parsed);
}

}  // namespace verbs

}  // namespace varn::cli
