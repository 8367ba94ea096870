// `varn id <export|import|recover|phrase|rotate|lock|unlock>`: the identity's key moved, backed
// up, rebuilt from its 24 words or replaced. The sub-verb is checked, and the words it must have,
// before any repository is opened.

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::array<std::string_view, 7> kSubVerbs = {"export", "import", "recover", "phrase",
                                                       "rotate", "lock",   "unlock"};

}  // namespace

VerbResult run_id(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("id");
  // A bare `varn id` becomes "help", which is not in kSubVerbs and so ends in the usage error
  // below.
  const std::string word = args.subcommand_word(leaves).value_or("help");
  const ArgSpec* leaf = find_leaf(leaves, word);
  // The word must be in both tables: the leaf supplies the argument rules, while kSubVerbs limits
  // the words to those dispatched below.
  if (leaf == nullptr || std::find(kSubVerbs.begin(), kSubVerbs.end(), word) == kSubVerbs.end()) {
    return std::unexpected(cli_error(
        "id subcommands: export <file> | import <file> | recover | phrase | rotate [dir] | lock | "
        "unlock --permanent"));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  std::vector<std::string> words = parsed->positionals();
  // Drops the sub-verb itself where the positionals still carry it. Only the first entry goes, so
  // "export", "export" leaves a file named export.
  if (!words.empty() && words.front() == word) words.erase(words.begin());
  // The calls to words.front() for export and import below rely on this check; on an empty vector
  // they would be undefined behaviour.
  if ((word == "export" || word == "import") && words.empty()) {
    return std::unexpected(cli_error(fmt::format("id {} requires <file>", word)));
  }
  if (word == "unlock" && !parsed->has_flag("--permanent")) {
    return std::unexpected(cli_error(
        "`varn id unlock` removes the passphrase permanently and needs --permanent to say so; a "
        "per-session unlock is plain `varn unlock`"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (word == "export") return id_export(*workspace, words.front());
  if (word == "import") return id_import(*workspace, words.front());
  if (word == "recover") return id_recover(*workspace);
  if (word == "phrase") return id_phrase(*workspace);
  // The directory is optional and defaults to the current one.
  if (word == "rotate") return id_rotate(*workspace, words.empty() ? "." : words.front());
  if (word == "lock") return id_lock(*workspace);
  // Reached only for unlock, with --permanent already checked. A word added to kSubVerbs needs its
  // own branch above, or it would land here and remove the passphrase.
  return id_unlock_permanent(*workspace);
}

}  // namespace varn::cli::verbs
