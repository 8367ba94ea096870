// `varn archive [-o] <file> [<selector>|<revset>]`: one change's readable tree as a tarball.

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/export/archive.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::string_view kArchiveUsage =
    "usage: varn archive [-o] <file> [<selector>] [--prefix <dir>] [--format <name>] [--list] "
    "[--path <p>]... [-- <path>...]";

}  // namespace

// Flag values, word count and format name are all checked before the repository is opened, so a
// mistake in them is reported even where no repository is found. The request is filled step by
// step and handed whole to `write_archive`, whose report is printed as is.
VerbResult run_archive(const VerbArgs& args) {
  // The list reads nothing else: it answers outside a repository and whatever else was typed.
  if (args.has_flag("--list")) return text_outcome(list_archive_formats());
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  ArchiveRequest request;
  const std::vector<std::string> words = args.split_positionals();
  // The result has two layers: the outer one holds the error for a refused value, the inner one is
  // empty when the flag was not given. Hence the two tests and the double dereference.
  auto output_flag = args.checked_flag_value("-o");
  if (!output_flag) return std::unexpected(std::move(output_flag.error()));
  if (*output_flag) {
    request.output = **output_flag;
    // With `-o` the words shift by one: `-o out.tar tip` leaves `tip` as word 0, the selector,
    // while `out.tar tip` makes word 0 the output and word 1 the selector.
    if (words.size() > 1) {
      return std::unexpected(cli_error(fmt::format(
          "varn archive: -o {0} already named the output, so only a selector may be positional "
          "— '{1}' was read as a second one. A pathspec goes after `--`: varn archive -o {0} "
          "<selector> -- {1}",
          cage_control_chars(request.output), cage_control_chars(words[1]))));
    }
    if (!words.empty()) request.selector = words[0];
  } else {
    if (words.empty()) return std::unexpected(cli_error(std::string(kArchiveUsage)));
    request.output = words[0];
    if (words.size() > 1) request.selector = words[1];
  }

  auto format_name = args.checked_flag_value("--format");
  if (!format_name) return std::unexpected(std::move(format_name.error()));
  if (*format_name) {
    auto format = parse_archive_format(**format_name);
    // The parser's error is bare text, so it is caged like the typed words quoted above and
    // wrapped as a CLI error here.
    if (!format) return std::unexpected(cli_error(cage_control_chars(format.error())));
    request.format = *format;
  }
  auto prefix = args.checked_flag_value("--prefix");
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // Moved without unwrapping, so a missing `--prefix` stays distinct from an empty one.
  request.prefix = std::move(*prefix);

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  request.pathspec = pathspec_from_args(args);
  auto report = write_archive(*workspace, request);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

}  // namespace varn::cli::verbs
