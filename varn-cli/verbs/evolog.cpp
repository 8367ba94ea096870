/*
 * Walks the rewrite history of one change and renders it for people or scripts. The word given is
 * resolved to a change id, evolog_of picks the starting versions, and evolution_rows follows
 * predecessor links back from them, sorts by depth and fills one row per version. Predecessor
 * links alone decide which versions are listed and in what order. Parent links feed the parents
 * column and, through the generation numbers, the timestamps. The finished rows are handed to an
 * outcome object, which formats them once the output mode is known.
 */
#include "varn-cli/verbs/evolog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/graph/node_collections.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

using codec::Oid;

// Base of the machine-readable timestamps, to which a version's generation number is added:
// generation 2 gives 1,600,000,002. The result orders versions by graph position and is not a time
// at which anything happened.
constexpr std::uint64_t kEvologEpoch = 1'600'000'000;
constexpr std::string_view kEvologDash = "—";

using PredecessorMap = std::map<Oid, std::vector<Oid>>;

// Returns a reference so that the walks can ask repeatedly without copying. The shared empty
// vector gives a version without an entry something lasting to refer to; the other references stay
// good as long as the map does.
const std::vector<Oid>& predecessors_in(const PredecessorMap& map, const Oid& version) {
  static const std::vector<Oid> kNone;
  const auto found = map.find(version);
  return found == map.end() ? kNone : found->second;
}

// Every version reached from the starting ones through predecessor links.
std::set<Oid> evolution_set(std::span<const Oid> starting, const PredecessorMap& predecessors) {
  std::set<Oid> visited;
  std::vector<Oid> stack(starting.begin(), starting.end());
  while (!stack.empty()) {
    const Oid version = stack.back();
    stack.pop_back();
    // A version can be pushed several times when rewrites converge, but is expanded only on its
    // first visit, which also ends the walk on a loop. An id named as a predecessor joins the set
    // even if the map has no entry for it.
    if (!visited.insert(version).second) continue;
    for (const Oid& p : predecessors_in(predecessors, version)) stack.push_back(p);
  }
  return visited;
}

// 0 for a version none of whose predecessors is in the set, else one more than the deepest of
// them. A post-order walk with an explicit stack: each frame remembers which predecessor it looks
// at next, so every edge is looked at a bounded number of times. A predecessor still on the
// stack (a loop, which no honest history holds) adds nothing instead of looping forever.
std::map<Oid, std::uint64_t> evolution_depths(const std::set<Oid>& set,
                                              const PredecessorMap& predecessors) {
  struct Frame {
    Oid version;
    std::size_t next = 0;
  };
  std::map<Oid, std::uint64_t> depth;
  std::set<Oid> on_stack;
  std::vector<Frame> stack;
  for (const Oid& start : set) {
    if (depth.contains(start)) continue;
    stack.push_back({start, 0});
    on_stack.insert(start);
    while (!stack.empty()) {
      // The push_back below may move the frames, so this reference must not be used after it; the
      // loop continues and fetches the top again. The predecessor list lives in the map and is not
      // affected.
      Frame& frame = stack.back();
      const std::vector<Oid>& preds = predecessors_in(predecessors, frame.version);
      if (frame.next < preds.size()) {
        const Oid& p = preds[frame.next++];
        // The insert comes last because it has an effect: it marks the version as on the stack
        // only when it is about to be pushed. A failed insert means a loop, and that link is
        // passed over.
        if (set.contains(p) && !depth.contains(p) && on_stack.insert(p).second) {
          stack.push_back({p, 0});
        }
        continue;
      }
      std::uint64_t d = 0;
      for (const Oid& p : preds) {
        // A predecessor has no depth yet if it lies outside the set or is still on the stack.
        // Example: c1 rewrites b0 (depth 1) and 9f (depth 0), so it gets max(2, 1) = 2. In a loop
        // of A and B entered at A, B finishes first with 0 and A then gets 1.
        if (const auto found = depth.find(p); found != depth.end()) {
          d = std::max(d, found->second + 1);
        }
      }
      depth.emplace(frame.version, d);
      on_stack.erase(frame.version);
      stack.pop_back();
    }
  }
  return depth;
}

// Covers the whole graph and not just one change, because a predecessor may carry another change
// id. If an id came twice, emplace would keep its first row.
PredecessorMap predecessor_map(const core::Engine& engine) {
  PredecessorMap map;
  for (core::EvolutionRow& row : core::evolution_rows(engine.graph_topo_order())) {
    map.emplace(row.id, std::move(row.predecessors));
  }
  return map;
}

std::string evolog_when(const std::optional<std::int64_t>& at) {
  // The sign is tested before the cast, which would turn a negative time into a huge unsigned one.
  // Zero is a valid time and is formatted.
  if (!at || *at < 0) return std::string(kEvologDash);
  return format_utc_datetime(static_cast<std::uint64_t>(*at));
}

std::string render_human(const std::vector<EvologRow>& rows, const codec::ChangeId& change) {
  std::string out = fmt::format("evolution of change {} — {} version(s), newest first\n",
                                short_change(change), rows.size());
  const auto line = [&out](std::string_view version, std::string_view subject,
                           std::string_view parent, std::string_view when) {
    // Columns begin at offsets 0, 10, 41 and 51 while the text fits. Longer text is not cut; it
    // pushes the rest of its line to the right.
    out += pad_right(version, 9) + " " + pad_right(subject, 30) + " " + pad_right(parent, 9) + " " +
           std::string(when) + "\n";
  };
  line("version", "subject", "parent", "when");
  for (const EvologRow& row : rows) {
    std::string parents;
    for (const Oid& p : row.parents) {
      if (!parents.empty()) parents += ",";
      parents += short_version(p);
    }
    // The subject comes from a recorded message, so control characters are caged before it reaches
    // a terminal.
    line(short_version(row.version), cage_control_chars(row.subject),
         parents.empty() ? kEvologDash : parents, evolog_when(row.authored_at));
  }
  return out;
}

// One C row with the change id, then one E row per version: id, parents, timestamp, subject. Ids
// are written in full hex, unlike the short ones in the human view.
std::string render_porcelain(const std::vector<EvologRow>& rows, const codec::ChangeId& change) {
  std::string out = "C\t" + codec::hex_encode(change.bytes) + "\n";
  for (const EvologRow& row : rows) {
    std::string parents;
    for (const Oid& p : row.parents) {
      if (!parents.empty()) parents += ",";
      parents += codec::hex_encode(p.bytes);
    }
    // An empty subject is written as "-", so the last field is not blank.
    const std::string_view subject =
        row.subject.empty() ? std::string_view("-") : porcelain_field(row.subject);
    out += fmt::format("E\t{}\t{}\t{}\t{}\n", codec::hex_encode(row.version.bytes),
                       parents.empty() ? std::string("-") : parents, row.timestamp, subject);
  }
  return out;
}

// The only view that carries the full message beside the subject. The document start has already
// opened the object and written a first key, so each key added at the top level begins with a
// comma.
std::string render_json(const std::vector<EvologRow>& rows, const codec::ChangeId& change) {
  std::string out = json_document_start();
  out += ",\"change\":";
  write_json_string(codec::hex_encode(change.bytes), out);
  out += ",\"versions\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EvologRow& row = rows[i];
    if (i != 0) out += ',';
    out += "{\"version\":";
    write_json_hex32(row.version.span(), out);
    out += ",\"parents\":[";
    for (std::size_t j = 0; j < row.parents.size(); ++j) {
      if (j != 0) out += ',';
      write_json_hex32(row.parents[j].span(), out);
    }
    out += "],\"timestamp\":";
    write_json_u64(row.timestamp, out);
    out += ",\"subject\":";
    write_json_string(row.subject, out);
    out += ",\"message\":";
    write_json_string(row.message, out);
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Owns its rows and change id, so it can still be rendered after the workspace in run_evolog is
// gone.
class EvologOutcome : public Outcome {
 public:
  EvologOutcome(std::vector<EvologRow> rows, const codec::ChangeId& change)
      : rows_(std::move(rows)), change_(change) {}
  std::string render(OutputMode mode) const override { return render_evolog(rows_, change_, mode); }

 private:
  std::vector<EvologRow> rows_;
  codec::ChangeId change_;
};

}  // namespace

std::expected<codec::ChangeId, CliError> resolve_durable_change_id(const Workspace& workspace,
                                                                   std::string_view argument) {
  // Letters are tested first. The prefix letters k to z and hex digits do not overlap, so "kl"
  // goes to the change prefixes and "10" to the selectors.
  if (is_change_letters(argument)) return resolve_change_prefix(workspace, argument);
  auto version = resolve_selector(workspace, argument);
  if (!version) return std::unexpected(std::move(version.error()));
  if (const auto change = workspace.engine.graph_change_id(*version)) return *change;
  return std::unexpected(cli_error(fmt::format(
      "{} resolves to a legacy/unauthored version with no durable change id", argument)));
}

std::vector<EvologRow> evolution_rows(std::span<const Oid> starting, const core::Engine& engine,
                                      const std::map<Oid, std::uint64_t>& generations) {
  const PredecessorMap predecessors = predecessor_map(engine);
  const std::set<Oid> set = evolution_set(starting, predecessors);
  const std::map<Oid, std::uint64_t> depth = evolution_depths(set, predecessors);
  std::vector<Oid> order(set.begin(), set.end());  // ascending id bytes
  // The set hands out ids in ascending order and the stable sort keeps that order within one
  // depth, so the listing is the same on each run. at() cannot throw here, since evolution_depths
  // gives every member of the set a depth.
  std::ranges::stable_sort(
      order, [&depth](const Oid& a, const Oid& b) { return depth.at(a) > depth.at(b); });
  std::vector<EvologRow> rows;
  rows.reserve(order.size());
  for (const Oid& version : order) {
    EvologRow row;
    row.version = version;
    row.message = engine.graph_description(version).value_or(std::string());
    row.subject = std::string(first_line(row.message));
    row.parents = engine.graph_parents(version);
    if (const auto at = engine.graph_authored_at(version)) {
      row.authored_at = static_cast<std::int64_t>(*at);
    }
    // A version missing from the generation map gets the bare base value, the same as generation
    // 0.
    const auto generation = generations.find(version);
    row.timestamp = kEvologEpoch + (generation == generations.end() ? 0 : generation->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_evolog(const std::vector<EvologRow>& rows, const codec::ChangeId& change,
                          OutputMode mode) {
  switch (mode) {
    case OutputMode::kPorcelain:
      return render_porcelain(rows, change);
    case OutputMode::kJson:
      return render_json(rows, change);
    // Human output is returned after the switch, so a mode without a case of its own would also
    // get it.
    case OutputMode::kHuman:
      break;
  }
  return render_human(rows, change);
}

std::expected<std::vector<EvologRow>, CliError> evolog_of(const Workspace& workspace,
                                                          const codec::ChangeId& change) {
  auto liveness = live_version_filter(workspace);
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  std::vector<Oid> starting = versions_of_change(workspace, *liveness, change);
  // Fallback for a change with no live version, such as an abandoned one: each recorded version
  // carrying the id becomes a start, and the set in evolution_set removes the overlap. When live
  // versions exist, only they and what they reach are listed.
  if (starting.empty()) {
    for (const core::ChangeNode* node : workspace.engine.graph_topo_order()) {
      if (node->change_id == change) starting.push_back(node->version_id);
    }
  }
  if (starting.empty()) {
    return std::unexpected(
        cli_error(fmt::format("no versions recorded for change {}", short_change(change))));
  }
  return evolution_rows(starting, workspace.engine,
                        core::graph_generations(workspace.engine.change_graph()));
}

namespace verbs {

// The argument is checked before the repository is opened, so a bare call gets the usage text even
// outside a repository.
VerbResult run_evolog(const VerbArgs& args) {
  const std::optional<std::string> word = args.first_positional();
  if (!word) return std::unexpected(cli_error("usage: varn evolog <change-id>"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto change = resolve_durable_change_id(*workspace, *word);
  if (!change) return std::unexpected(std::move(change.error()));
  auto rows = evolog_of(*workspace, *change);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::make_unique<EvologOutcome>(std::move(*rows), *change);
}

}  // namespace verbs

}  // namespace varn::cli
