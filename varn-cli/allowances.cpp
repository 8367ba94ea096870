#include "varn-cli/allowances.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "varn-cli/rebase.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/path_order.hpp"

namespace varn::cli {

bool allows_path(std::span<const std::string> allowed, std::string_view path) {
  return std::ranges::any_of(allowed,
                             [&](const std::string& p) { return codec::paths_equal(p, path); });
}

std::expected<Allowances, CliError> parse_allowances(
    const VerbArgs& args, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& found_from) {
  if (auto whole = args.refuse_bare_value_flag(); !whole) {
    return std::unexpected(std::move(whole.error()));
  }
  Allowances out;
  const std::pair<std::string_view, std::vector<std::string>*> flags[] = {
      {"--allow-demote", &out.demote},
      {"--allow-reveal", &out.reveal},
      {"--allow-publish", &out.publish},
      {"--allow-lockout", &out.lockout},
  };
  for (const auto& [flag, into] : flags) {
    // The flag scan of every other accessor, so a value is read exactly where the dispatcher
    // checked one: a message that happens to read "--allow-publish" consents to nothing.
    for (const std::string& value : args.flag_values(flag).values) {
      auto path = repo_relative_path(root, found_from, value);
      if (!path) return std::unexpected(cli_error(std::move(path.error())));
      into->push_back(std::move(*path));
    }
  }
  return out;
}

}  // namespace varn::cli
