// `varn config`: reads and writes the two configuration scopes. Bare `set` and `unset` write the
// global file, because a setting such as `identity` is one name across every repository on the
// machine; a repository-scoped write is always asked for with `--local`, never assumed.

#include <fmt/format.h>

#include <variant>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/file_size_cap.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

// Reads and writes treat these differently. For a write, kDefault means the same as kGlobal; for a
// get or a list it means every loaded layer taken together, so it can't be folded into kGlobal
// when the flags are parsed.
enum class ScopeChoice { kDefault, kLocal, kGlobal };

// The four action types carry just the words their verb needs, already checked for presence by
// config_entry, so config_verb never has to count arguments.
struct SetAction {
  std::string key;
  std::string value;
};
struct UnsetAction {
  std::string key;
};
struct GetAction {
  std::string key;
};
// Holds nothing, because a listing is shaped by the scope alone. It is also the action
// config_entry starts from and the one config_verb falls through to.
struct ListAction {};
using ConfigAction = std::variant<SetAction, UnsetAction, GetAction, ListAction>;

// Turns the two scope flags into one choice and refuses the pair, so the code after it never has
// to decide which flag wins.
std::expected<ScopeChoice, CliError> config_scope_choice(const VerbArgs& args) {
  const bool local = args.has_flag("--local");
  const bool global = args.has_flag("--global");
  if (local && global) {
    return std::unexpected(cli_error(
        "`--local` and `--global` name two different files — pass one, or neither for the "
        "default"));
  }
  if (local) return ScopeChoice::kLocal;
  if (global) return ScopeChoice::kGlobal;
  return ScopeChoice::kDefault;
}

// The result has two levels: the outer error means the flag was misused, while an empty optional
// inside a success means `--get` was not passed and the subcommand decides the action.
std::expected<std::optional<std::string>, CliError> get_key_flag(const VerbArgs& args) {
  auto key = args.checked_flag_value("--get");
  if (!key) return std::unexpected(std::move(key.error()));
  // Catches a scope flag taken as the key: with `--get --local`, a key of `--local` is refused and
  // the message shows the order that works. A lone `-` is one character long, so it passes as a
  // key.
  if (*key && (*key)->size() > 1 && (*key)->front() == '-') {
    const std::string& flag = **key;
    return std::unexpected(cli_error(fmt::format(
        "`--get` takes a config key, and `{}` is a flag — write `--get <key>`, with any scope "
        "flag ahead of it (`varn config {} --get <key>`)",
        flag, flag)));
  }
  return key;
}

// Shared by run_get and run_list for the case where layer_of finds no layer of the scope that was
// asked for. Writes have their own wording in target_file.
CliError not_in_repo_for_read() {
  return cli_error(
      "`--local` names this repo's config and you are not in a repo — run it inside one, or use "
      "`--global`");
}

// The file a write goes to: the global one, or this repository's `config.local`.
struct ConfigTarget {
  ConfigScope scope = ConfigScope::kGlobal;
  std::filesystem::path path;
};

// Chooses the file for a write and settles whether the write is allowed from here. The global path
// is returned before any repository is looked for, so a global write works outside one and from a
// lane too.
std::expected<ConfigTarget, CliError> target_file(bool global) {
  if (global) return ConfigTarget{ConfigScope::kGlobal, user_config_path()};
  const auto site = repo_config_locations();
  if (!site) {
    return std::unexpected(cli_error(
        "`--local` writes this repo's config and you are not in a repo — run it inside one, or "
        "use `--global` for a setting that follows you between repos"));
  }
  // A lane id on the site means the command runs from a lane, and repository config is written
  // from the primary directory only. The test has to come before config_local is handed out as a
  // target.
  if (site->lane_id) {
    // The id is shown only in the shape ids have: the file may hold anything.
    return std::unexpected(cli_error(fmt::format(
        "`varn config --local` must run from the primary directory — this is {}, and the "
        "shared config has one writer (ADR 0034)",
        core::is_valid_lane_id(*site->lane_id) ? fmt::format("lane '{}'", *site->lane_id)
                                               : std::string("a lane"))));
  }
  return ConfigTarget{ConfigScope::kLocal, site->config_local};
}

// The read, the change and the write happen under the file's lock, so a concurrent `config set`
// of another key is never written over.
std::expected<ConfigLayer, CliError> change_target(const ConfigTarget& target,
                                                   const ConfigChange& change) {
  auto layer = update_config_layer(target.scope, target.path, change);
  if (!layer) return std::unexpected(cli_error(std::move(layer.error())));
  return std::move(*layer);
}

// Returns a pointer into the given Config, so it is good only while that object lives and its
// layers are unchanged. Null means no layer of that scope was loaded, which callers must test.
const ConfigLayer* layer_of(const Config& config, ConfigScope scope) {
  for (const auto& layer : config.layers) {
    if (layer.scope == scope) return &layer;
  }
  return nullptr;
}

std::string where(const ConfigLayer& layer) {
  return fmt::format("{} {}", scope_word(layer.scope), display_path(layer.path));
}

// Without a scope flag the key is looked up across the whole configuration; with one, only that
// layer is read. A key set only in the global file is therefore reported as not set under
// `--local`, with no fallback.
std::expected<std::string, CliError> run_get(const std::string& key, ScopeChoice scope) {
  auto config = load_config_here();
  if (!config) return std::unexpected(cli_error(std::move(config.error())));
  if (scope == ScopeChoice::kDefault) {
    if (const auto found = config_lookup(*config, key)) return found->value + "\n";
    return std::unexpected(cli_error(fmt::format("{} is not set", key)));
  }
  const ConfigScope wanted =
      scope == ScopeChoice::kLocal ? ConfigScope::kLocal : ConfigScope::kGlobal;
  const ConfigLayer* layer = layer_of(*config, wanted);
  if (layer == nullptr) return std::unexpected(not_in_repo_for_read());
  if (const auto found = config_value(*layer, key)) return found->value + "\n";
  return std::unexpected(
      cli_error(fmt::format("{} is not set in {} config", key, scope_word(wanted))));
}

// The default listing prints merged rows, each tagged with the scope and file it came from. A
// scoped listing prints one layer's own entries and names the file once, at the end.
std::expected<std::string, CliError> run_list(ScopeChoice scope) {
  auto config = load_config_here();
  if (!config) return std::unexpected(cli_error(std::move(config.error())));
  std::string out;
  if (scope == ScopeChoice::kDefault) {
    const auto rows = merged_config_rows(*config);
    for (const auto& row : rows) {
      out +=
          fmt::format("{} = {}  ({} {})\n", cage_control_chars(row.key),
                      cage_control_chars(row.value), scope_word(row.scope), display_path(row.path));
    }
    // An empty listing still tells the user which files were consulted. A scope with no layer is
    // skipped, so outside a repository the local row can be absent.
    if (rows.empty()) {
      out = "no config set\n";
      for (const ConfigScope s : {ConfigScope::kLocal, ConfigScope::kGlobal}) {
        if (const ConfigLayer* layer = layer_of(*config, s)) {
          out += fmt::format("  {}  {}\n", scope_word(s), display_path(layer->path));
        }
      }
    }
    return out;
  }
  const ConfigScope wanted =
      scope == ScopeChoice::kLocal ? ConfigScope::kLocal : ConfigScope::kGlobal;
  const ConfigLayer* layer = layer_of(*config, wanted);
  if (layer == nullptr) return std::unexpected(not_in_repo_for_read());
  // An empty layer is a success with its own message, unlike a missing layer, which is the error
  // just above.
  if (layer->entries.empty()) {
    return fmt::format("{} config is empty  ({})\n", scope_word(wanted), display_path(layer->path));
  }
  // Listings are for reading: a key or value holding an escape sequence is shown, not obeyed
  // (`config get` still prints the value as stored, for scripts).
  for (const auto& [key, value] : layer->entries) {
    out += fmt::format("{} = {}\n", cage_control_chars(key), cage_control_chars(value));
  }
  out += fmt::format("  ({})\n", where(*layer));
  return out;
}

// Runs one parsed action. Both writes settle the target first, then go through change_target; the
// reads load the configuration themselves and never call target_file.
std::expected<std::string, CliError> config_verb(const ConfigAction& action, ScopeChoice scope) {
  // Only the writes use this. Anything but an explicit `--local` counts as global, which is where
  // kDefault becomes the global file.
  const bool global = scope != ScopeChoice::kLocal;
  if (const auto* set = std::get_if<SetAction>(&action)) {
    auto target = target_file(global);
    if (!target) return std::unexpected(std::move(target.error()));
    // Refused before any lock or file is touched.
    if (auto refusal = key_value_refusal(kConfigNouns, set->key, set->value)) {
      return std::unexpected(cli_error(std::move(*refusal)));
    }
    // Told now, by the reader a recording uses, rather than by the next recording.
    if (set->key == kMaxFileSizeKey) {
      if (auto refusal = file_size_setting_refusal(set->value)) {
        return std::unexpected(cli_error(std::move(*refusal), "bad_config"));
      }
    }
    auto layer =
        change_target(*target, [&](KeyValues& entries) -> std::expected<bool, std::string> {
          // Replaces the value when the key is already there, so setting a key twice leaves one
          // entry holding the later value.
          entries.insert_or_assign(set->key, set->value);
          return true;
        });
    if (!layer) return std::unexpected(std::move(layer.error()));
    return fmt::format("set {} = {}  ({})\n", cage_control_chars(set->key),
                       cage_control_chars(set->value), where(*layer));
  }
  if (const auto* unset = std::get_if<UnsetAction>(&action)) {
    auto target = target_file(global);
    if (!target) return std::unexpected(std::move(target.error()));
    auto layer =
        change_target(*target, [&](KeyValues& entries) -> std::expected<bool, std::string> {
          // Unsetting a key that isn't there is no error: the change returns the same result
          // either way, and the user sees the same `unset` line.
          if (const auto found = entries.find(unset->key); found != entries.end()) {
            entries.erase(found);
          }
          return true;
        });
    if (!layer) return std::unexpected(std::move(layer.error()));
    return fmt::format("unset {}  ({})\n", cage_control_chars(unset->key), where(*layer));
  }
  if (const auto* get = std::get_if<GetAction>(&action)) return run_get(get->key, scope);
  return run_list(scope);
}

// Works from the outside in: find the subcommand, parse the arguments against its leaf, read the
// flags from the parsed result, then build one action for config_verb. A failure at any of these
// steps returns before a config file is written.
VerbResult config_entry(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("config");
  std::string sub = args.subcommand_word(leaves).value_or("list");
  if (sub == "ls") sub = "list";
  const ArgSpec* leaf = find_leaf(leaves, sub);
  // The word must be in the leaf table and also be one of the three handled here. Without the
  // second test, a leaf added to the table alone would fall through the chain below and run as a
  // listing.
  if (leaf == nullptr || (sub != "set" && sub != "unset" && sub != "list")) {
    return std::unexpected(
        cli_error(fmt::format("unknown config subcommand '{}': use set | unset | list", sub)));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));

  auto scope = config_scope_choice(*parsed);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto get_key = get_key_flag(*parsed);
  if (!get_key) return std::unexpected(std::move(get_key.error()));

  ConfigAction action = ListAction{};
  const std::vector<std::string> words = parsed->positionals();
  // Tested before the subcommand, because `varn config --get identity` has no subcommand word and
  // would otherwise arrive here as `list`.
  if (*get_key) {
    action = GetAction{**get_key};
  } else if (sub == "set") {
    // The subcommand is itself the first positional, hence three words: `config set identity work`
    // gives key words[1], `identity`, and value words[2], `work`.
    if (words.size() < 3) return std::unexpected(cli_error("config set requires <key> <value>"));
    action = SetAction{words[1], words[2]};
  } else if (sub == "unset") {
    if (words.size() < 2) return std::unexpected(cli_error("config unset requires <key>"));
    action = UnsetAction{words[1]};
  }
  auto text = config_verb(action, *scope);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace

VerbResult run_config(const VerbArgs& args) {
  return config_entry(args);
}

}  // namespace varn::cli::verbs
