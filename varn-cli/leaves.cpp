/*
 * Holds the compile-time tables of sub-commands and the lookups over them. A handler's row and
 * words go through resolve_sub, which finds the verb's table, then the leaf whose second word
 * matches the first of the words. subcommand_word instead searches past flags, using the leaves to
 * tell which flags carry a value. Tables and leaves have static storage, so pointers, spans and
 * views into them stay valid for the whole run.
 */
#include "varn-cli/leaves.hpp"

#include "varn-cli/arg_check.hpp"

namespace varn::cli {

namespace {

// One-letter names keep each leaf on one line: W marks a plain word, P a path.
constexpr ArgKind W = ArgKind::kWord;
constexpr ArgKind P = ArgKind::kPath;

// clang-format off
constexpr ArgSpec kBisect[] = {
    {.verb = "bisect start"},
    {.verb = "bisect good", .positional = {.kinds = {W}}},
    {.verb = "bisect bad", .positional = {.kinds = {W}}},
    {.verb = "bisect skip", .positional = {.kinds = {W}}},
    {.verb = "bisect run", .positional = {.trailing = W}},
    {.verb = "bisect status"},
    {.verb = "bisect reset"},
    {.verb = "bisect log"},
    {.verb = "bisect replay", .positional = {.kinds = {W}}},
    {.verb = "bisect terms", .positional = {.kinds = {W, W}}},
};

// Designated initialisers must follow the declaration order of ArgSpec's fields, so value_flags
// comes before switch_flags and both before positional. Flags inside one string are separated by
// blanks.
constexpr ArgSpec kLane[] = {
    {.verb = "lane new", .value_flags = "--ticket --name --at", .switch_flags = "--hold-restricted --again --porcelain --json"},
    {.verb = "lane list", .switch_flags = "--porcelain --json"},
    {.verb = "lane take", .positional = {.kinds = {W, P}, .trailing = P}},
    {.verb = "lane name", .positional = {.kinds = {W}}},
    {.verb = "lane rm", .switch_flags = "--reap-others --deregister", .positional = {.kinds = {W}}},
    {.verb = "lane gc", .value_flags = "--stale-hours", .switch_flags = "--reap-others"},
};

constexpr ArgSpec kRelay[] = {
    {.verb = "relay reap-grants", .value_flags = "--dir --older-than", .switch_flags = "--apply"},
    {.verb = "relay abandon-head", .value_flags = "--dir --head", .switch_flags = "--apply"},
};

constexpr ArgSpec kPeer[] = {
    {.verb = "peer add", .positional = {.kinds = {W, W}}},
    {.verb = "peer remove", .positional = {.kinds = {W}}},
    {.verb = "peer list"},
};

constexpr ArgSpec kRemote[] = {
    {.verb = "remote add", .positional = {.kinds = {W, W}}},
    {.verb = "remote remove", .positional = {.kinds = {W}}},
    {.verb = "remote list"},
    {.verb = "remote info", .positional = {.kinds = {W}}},
};

constexpr ArgSpec kId[] = {
    {.verb = "id export", .positional = {.kinds = {W}}},
    {.verb = "id import", .positional = {.kinds = {W}}},
    {.verb = "id recover"},
    {.verb = "id phrase"},
    {.verb = "id rotate", .positional = {.kinds = {W}}},
    {.verb = "id lock"},
    {.verb = "id unlock", .switch_flags = "--permanent"},
};

constexpr ArgSpec kConfig[] = {
    {.verb = "config set", .switch_flags = "--local --global", .positional = {.kinds = {W, W}}},
    {.verb = "config unset", .switch_flags = "--local --global", .positional = {.kinds = {W}}},
    {.verb = "config list", .value_flags = "--get", .switch_flags = "--local --global"},
};

constexpr ArgSpec kTelemetry[] = {
    {.verb = "telemetry on", .switch_flags = "--porcelain --json"},
    {.verb = "telemetry off", .switch_flags = "--porcelain --json"},
    {.verb = "telemetry status", .switch_flags = "--porcelain --json"},
    {.verb = "telemetry show", .switch_flags = "--porcelain --json"},
};

constexpr ArgSpec kOp[] = {
    {.verb = "op log"},
    {.verb = "op restore", .switch_flags = "--force", .positional = {.kinds = {W}}},
};

// The short and long spellings of a flag are listed as two separate names.
constexpr ArgSpec kNotes[] = {
    {.verb = "notes add", .value_flags = "-m --message", .positional = {.kinds = {W}}},
    {.verb = "notes append", .value_flags = "-m --message", .positional = {.kinds = {W}}},
    {.verb = "notes show", .switch_flags = "--porcelain --json", .positional = {.kinds = {W}}},
    {.verb = "notes remove", .positional = {.kinds = {W}}},
};

constexpr ArgSpec kPipeline[] = {
    {.verb = "pipeline list", .value_flags = "--on", .switch_flags = "--porcelain --json"},
    {.verb = "pipeline run", .value_flags = "--on --only --version", .switch_flags = "--porcelain --json"},
    {.verb = "pipeline status", .switch_flags = "--porcelain --json", .positional = {.kinds = {W}}},
};

constexpr ArgSpec kTicket[] = {
    {.verb = "ticket new", .value_flags = "--title --kind --parent --on --body-file --restricted-to", .switch_flags = "--published --offline"},
    {.verb = "ticket show", .switch_flags = "--json --offline", .positional = {.kinds = {W}}},
    {.verb = "ticket comment", .value_flags = "--body-file", .switch_flags = "--offline", .positional = {.kinds = {W}}},
    {.verb = "ticket resolve", .value_flags = "--body-file --gist", .switch_flags = "--offline", .positional = {.kinds = {W}}},
    {.verb = "ticket label", .switch_flags = "--remove --offline", .positional = {.kinds = {W, W}}},
    {.verb = "ticket wait", .value_flags = "--on --clear", .switch_flags = "--offline", .positional = {.kinds = {W}}},
    {.verb = "ticket edit", .value_flags = "--title --kind --parent --body-file", .switch_flags = "--offline", .positional = {.kinds = {W}}},
    {.verb = "ticket frontier", .switch_flags = "--porcelain --offline", .positional = {.kinds = {W}}},
    {.verb = "ticket move", .value_flags = "--restricted-to", .switch_flags = "--internal --published --allow-demote --offline", .positional = {.kinds = {W}}},
    {.verb = "ticket attach", .switch_flags = "--allow-reveal --offline", .positional = {.kinds = {W, W}}},
};

// A flag's shape belongs to its leaf: --allow-reveal takes a value in runner add but is a plain
// switch in ticket attach. Within one table a flag should keep one shape, because subcommand_word
// skips a value as soon as one leaf there takes it.
constexpr ArgSpec kRunner[] = {
    {.verb = "runner add", .value_flags = "--name --can --paths --allow-reveal --pubkey --wake-url --remote", .positional = {.kinds = {W}}},
    {.verb = "runner once", .value_flags = "--home --trust --logs --lease"},
    {.verb = "runner serve", .value_flags = "--home --trust --logs --lease --poll"},
};

// Each entry pairs a verb with its leaves, and the span takes its length from the array, so a new
// leaf needs no count. A leaf's verb must be the table's verb, one blank and the sub-command word,
// since leaf_word drops everything up to the first blank.
constexpr SubcommandTable kTables[] = {
    {"bisect", kBisect}, {"lane", kLane}, {"relay", kRelay}, {"peer", kPeer},
    {"remote", kRemote}, {"id", kId}, {"config", kConfig}, {"telemetry", kTelemetry},
    {"op", kOp}, {"notes", kNotes}, {"pipeline", kPipeline}, {"ticket", kTicket},
    {"runner", kRunner},
};
// clang-format on

}  // namespace

// Built from a constexpr array, so it is initialised before any dynamic initialiser in another
// source can read it.
const std::span<const SubcommandTable> SUBCOMMAND_TABLES{kTables};

// Exact, case-sensitive comparison in table order; a linear scan is enough for so few entries.
const SubcommandTable* find_subcommand_table(std::string_view verb) {
  for (const SubcommandTable& table : SUBCOMMAND_TABLES) {
    if (table.verb == verb) return &table;
  }
  return nullptr;
}

// A verb without a table gives an empty span, so callers can loop over the result without a null
// check.
std::span<const ArgSpec> leaves_of(std::string_view verb) {
  const SubcommandTable* table = find_subcommand_table(verb);
  return table ? table->leaves : std::span<const ArgSpec>{};
}

// For "lane gc" the blank is at index 4 and substr(5) gives "gc". Without the npos check, npos + 1
// would wrap to 0 and a one-word verb would be returned whole.
std::string_view leaf_word(const ArgSpec& leaf) {
  const auto blank = leaf.verb.find(' ');
  return blank == std::string_view::npos ? std::string_view{} : leaf.verb.substr(blank + 1);
}

const ArgSpec* find_leaf(std::span<const ArgSpec> leaves, std::string_view word) {
  for (const ArgSpec& leaf : leaves) {
    if (leaf_word(leaf) == word) return &leaf;
  }
  return nullptr;
}

// Falls back to the row when there are no words, the verb has no table, or the first word names no
// leaf. With the row for lane, {"gc", "--stale-hours", "5"} gives the lane gc leaf, while
// {"--json", "list"} gives the row. The result may refer to row itself, so row must outlive it.
const ArgSpec& resolve_sub(const ArgSpec& row, std::span<const std::string> words) {
  if (words.empty()) return row;
  const SubcommandTable* table = find_subcommand_table(row.verb);
  if (table == nullptr) return row;
  const ArgSpec* leaf = find_leaf(table->leaves, words.front());
  return leaf ? *leaf : row;
}

// The word returned is not checked against the leaves, so an unknown sub-command comes back as
// typed. A flag that takes no value in these leaves is skipped alone, and the word after it is
// looked at next.
std::optional<std::string> subcommand_word(std::span<const std::string> words,
                                           std::span<const ArgSpec> leaves) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!looks_like_flag(word)) return word;
    for (const ArgSpec& leaf : leaves) {
      if (spec_takes_value(leaf, word)) {
        // Steps over the value, and the loop's own increment then moves past it: with --name at
        // index 0 and its value at 1, the search resumes at 2. A flag whose value is missing at
        // the end just ends the loop.
        ++i;
        // Stops at the first leaf that takes a value; a second match would skip another word.
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace varn::cli
