/*
 * Tells which visibility rule decides a path, which rules were passed over before it, and whether
 * the path is ignored. explain_path reads both policy files, fills one ExplainReport and writes
 * the human text into it, while the porcelain and JSON renderers work later from that same report.
 * For a link to a regular file the first verdict is replaced by a seal drawn from both paths, so
 * the link is handled after the path's own rule and before the text is built. Text from tracked
 * files is caged for people and passed through porcelain_field or the JSON string writer for
 * scripts.
 */
#include "varn-cli/verbs/explain.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/tree/capture_seals.hpp"
#include "varn-work/tree/walk.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// Used here only to name the file in output. The rules themselves are read by
// attribute_rules_on_disk, so this name has to agree with the one used there.
constexpr std::string_view kExplainAttributesFile = ".varnattributes";
// Both the name joined to the repository root for loading and the name shown in output.
constexpr std::string_view kExplainIgnoreFile = ".varnignore";

// The report outlives the parsed rules, which are local to explain_path, so a view has to hold its
// own text and not point into them.
RuleView explain_rule_view(const codec::AttributeRule& rule) {
  return RuleView{std::string(kExplainAttributesFile),
                  rule.pattern,
                  rule.spec,
                  rule.visibility,
                  rule.line,
                  rule.published};
}

std::string explain_rule_label(const RuleView& rule) {
  return policy_label(rule.visibility, rule.published);
}

// "    line {n}: `{pattern} {spec}` — no match" for each rule, in file order. Patterns and specs
// come from a tracked file a peer may have written, so they are caged.
void explain_passed_over_lines(const std::vector<RuleView>& rules, std::string& out) {
  // Whether these rules are all that exist or just those above the match depends on how
  // explain_path filled the list; the caller writes the heading that says which.
  for (const RuleView& rule : rules) {
    out += fmt::format("    line {}: `{} {}` — no match\n", rule.line,
                       cage_control_chars(rule.pattern), cage_control_chars(rule.spec));
  }
}

// Said before the verdict: a rule that cannot be read decides nothing, so the verdict may be the
// very fallthrough the broken line was written to prevent.
void explain_malformed_lines(const std::vector<codec::AttributeProblem>& malformed,
                             std::string& out) {
  if (malformed.empty()) return;
  // The wording follows the count: one problem gives "1 line" and "it is", two give "2 lines" and
  // "they are".
  out += fmt::format(
      "  {} has {} line{} varn cannot apply, so every capture (`varn new`, `varn describe`) "
      "refuses until {} mended — the verdict here is what the other rules give:\n",
      kExplainAttributesFile, malformed.size(), malformed.size() == 1 ? "" : "s",
      malformed.size() == 1 ? "it is" : "they are");
  for (const codec::AttributeProblem& problem : malformed) {
    out += fmt::format("    {}\n", cage_control_chars(codec::attribute_problem_line(problem)));
  }
}

// The target's rule, or that none matches it.
std::string explain_target_rule_text(const LinkView& link) {
  if (!link.target_rule) return fmt::format("no rule in {} matches it", kExplainAttributesFile);
  return fmt::format("decided by {} line {}: `{} {}`", link.target_rule->file,
                     link.target_rule->line, cage_control_chars(link.target_rule->pattern),
                     cage_control_chars(link.target_rule->spec));
}

// Said before the link's own rule: the capture seals the target's bytes here by both.
void explain_link_lines(const ExplainReport& report, std::string& out) {
  // The caller must have checked that the report has a link, since this dereferences it untested.
  const LinkView& link = *report.link;
  const std::string target = cage_control_chars(link.target);
  const std::string target_label =
      cage_control_chars(policy_label(link.target_visibility, link.target_published));
  const std::string own_label =
      cage_control_chars(policy_label(link.own_visibility, link.own_published));
  // When sealed, explain_link has already put the combined seal into the report, so the report's
  // visibility is the stricter of the two. When refused, the report still holds the link's own
  // verdict, and the text asks for a different rule and names no seal.
  if (link.sealed) {
    out += fmt::format(
        "  a symbolic link to {}, which is {} ({}): a capture records the target's bytes at this "
        "path and seals them at the stricter of the two paths' seals: {}\n",
        target, target_label, explain_target_rule_text(link),
        cage_control_chars(policy_label(report.visibility, report.published)));
  } else {
    out += fmt::format(
        "  a symbolic link to {}, which is {} ({}): a capture records the target's bytes at this "
        "path, and the link's own seal and its target's each admit a reader the other keeps out, "
        "so the capture refuses it — give the link a rule at least as strict as its target's, or "
        "replace it by a copy of what it should hold\n",
        target, target_label, explain_target_rule_text(link));
  }
  // Ends in a colon because the matched or default rule written next by explain_human_text belongs
  // to the link's own path, not to its target.
  out += fmt::format("  the link's own path, by itself, is {}:\n", own_label);
}

// Runs once the report is otherwise complete. The headline shows the final verdict, which for a
// sealed link may be stricter than the rule quoted further down, and the link lines in between
// explain the difference.
std::string explain_human_text(const ExplainReport& report, const codec::AttributeRules& rules) {
  std::string out =
      fmt::format("{} — {}\n", cage_control_chars(report.path),
                  cage_control_chars(policy_label(report.visibility, report.published)));
  explain_malformed_lines(report.malformed, out);
  if (report.link) explain_link_lines(report, out);
  if (report.matched) {
    out += fmt::format("  decided by {} line {}: `{} {}`\n", report.matched->file,
                       report.matched->line, cage_control_chars(report.matched->pattern),
                       cage_control_chars(report.matched->spec));
    // Rules are tried in file order, so an empty list beside a match means that the first rule
    // matched.
    if (report.skipped.empty()) {
      out += "  no earlier rule was passed over: it is the first one.\n";
    } else {
      out +=
          "  passed over on the way (first match wins, so nothing below the rule above was "
          "consulted):\n";
      explain_passed_over_lines(report.skipped, out);
    }
  } else {
    out += fmt::format(
        "  no rule in {} matches it, so it takes the default tier: {} (ADR 0069). Internal is "
        "the ANYONE-granted tier — a host you push to holds the key.\n",
        kExplainAttributesFile, policy_label(codec::Visibility::internal(), false));
    // Without a match the skipped list holds every rule. The heading is left out when the file has
    // no usable rule, as there would be nothing beneath it.
    if (!rules.rules.empty()) {
      out += "  every rule in the file was tried and none matched:\n";
      explain_passed_over_lines(report.skipped, out);
    }
  }
  // The branches cannot compete: one match result gives either an ignore line or a policy file,
  // never both. An ignored path still gets its visibility printed above, so this line has to say
  // that it does not apply yet.
  if (report.ignored) {
    out += fmt::format(
        "  ignored: {} line {} (`{}`) — it is not snapshotted at all, so the visibility above is "
        "what it WOULD get once that line stops covering it.\n",
        report.ignored->file, report.ignored->line, cage_control_chars(report.ignored->text));
  } else if (report.policy_file) {
    out +=
        "  not ignored: policy files are never ignorable (#62) — they stay versioned so the rules "
        "travel to peers and clones.\n";
  } else {
    out += fmt::format("  not ignored: no line in {} matches it.\n", kExplainIgnoreFile);
  }
  if (!report.exists) {
    out +=
        "  nothing is at this path yet — this is what it would get. Which is the question worth "
        "asking before the file exists rather than after.\n";
  }
  return out;
}

// A porcelain field that came from the user or a tracked file: "-" when it could split a row.
void explain_field(std::string_view text, std::string& out) {
  out.push_back('\t');
  out += porcelain_field(text);
}

// Shared layout of the rule rows: the mark, then file, line, pattern, spec and label. The mark is
// A for the rule that decided and S for one passed over.
void explain_rule_row(char mark, const RuleView& rule, std::string& out) {
  out.push_back(mark);
  explain_field(rule.file, out);
  explain_field(std::to_string(rule.line), out);
  explain_field(rule.pattern, out);
  explain_field(rule.spec, out);
  explain_field(explain_rule_label(rule), out);
  out.push_back('\n');
}

// Begins with one "=" row holding the path, its label, the source and the flags. The A, S, I, M
// and L rows follow only where the report has something for them, so a reader should go by the
// mark and not by the row number.
std::string render_explain_porcelain(const ExplainReport& report) {
  // Flags are joined by commas in a fixed order, for example "ignored,exists"; a lone "-" means
  // none is set.
  std::string flags;
  const auto add_flag = [&flags](std::string_view word) {
    if (!flags.empty()) flags.push_back(',');
    flags += word;
  };
  if (report.ignored) add_flag("ignored");
  if (report.policy_file) add_flag("policy-file");
  if (report.exists) add_flag("exists");
  if (flags.empty()) flags = "-";

  std::string out = "=";
  explain_field(report.path, out);
  explain_field(policy_label(report.visibility, report.published), out);
  // Says whether a rule matched the path itself. For a sealed link the label before it may come
  // partly from the target, while this field still speaks of the link's own path.
  explain_field(report.matched ? "rule" : "default", out);
  explain_field(flags, out);
  out.push_back('\n');
  if (report.matched) explain_rule_row('A', *report.matched, out);
  for (const RuleView& rule : report.skipped) explain_rule_row('S', rule, out);
  if (report.ignored) {
    out.push_back('I');
    explain_field(report.ignored->file, out);
    explain_field(std::to_string(report.ignored->line), out);
    explain_field(report.ignored->text, out);
    out.push_back('\n');
  }
  for (const codec::AttributeProblem& problem : report.malformed) {
    out.push_back('M');
    explain_field(kExplainAttributesFile, out);
    explain_field(std::to_string(problem.line), out);
    // Gives the line's raw text, or "-" if it could split the row. The explanation of what is
    // wrong with it appears in the human and JSON views.
    explain_field(problem.text, out);
    out.push_back('\n');
  }
  if (const auto& link = report.link) {
    out.push_back('L');
    explain_field(link->target, out);
    explain_field(policy_label(link->target_visibility, link->target_published), out);
    // A target that no rule matches has no line number, and "-" keeps the field count the same.
    explain_field(link->target_rule ? std::to_string(link->target_rule->line) : "-", out);
    explain_field(link->sealed ? "sealed" : "refused", out);
    out.push_back('\n');
  }
  return out;
}

// Used for the deciding rule, for each skipped rule and for a link target's rule, so a key added
// here appears in all three places.
void write_explain_rule_json(const RuleView& rule, std::string& out) {
  out += "{\"file\":";
  write_json_string(rule.file, out);
  out += ",\"line\":";
  write_json_u64(rule.line, out);
  out += ",\"pattern\":";
  write_json_string(rule.pattern, out);
  out += ",\"spec\":";
  write_json_string(rule.spec, out);
  out += ",\"visibility\":";
  write_json_string(explain_rule_label(rule), out);
  out += ",\"published\":";
  write_json_bool(rule.published, out);
  out.push_back('}');
}

// The document start leaves the object open after its first key, so each key here begins with a
// comma. Absent matches and ignore lines are written as null, which keeps their keys present; only
// "malformed" and "link" can be missing.
std::string render_explain_json(const ExplainReport& report) {
  std::string out = json_document_start();
  out += ",\"path\":";
  write_json_string(report.path, out);
  out += ",\"visibility\":";
  write_json_string(policy_label(report.visibility, report.published), out);
  out += ",\"published\":";
  write_json_bool(report.published, out);
  out += ",\"source\":";
  write_json_string(report.matched ? "rule" : "default", out);
  out += ",\"default_tier\":";
  // Written even when a rule decided, so a script can compare the verdict with the default without
  // knowing that default itself.
  write_json_string(policy_label(codec::Visibility::internal(), false), out);
  out += ",\"exists\":";
  write_json_bool(report.exists, out);
  out += ",\"matched\":";
  if (report.matched) {
    write_explain_rule_json(*report.matched, out);
  } else {
    out += "null";
  }
  out += ",\"skipped\":[";
  for (std::size_t i = 0; i < report.skipped.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_explain_rule_json(report.skipped[i], out);
  }
  out += "],\"ignored\":";
  if (report.ignored) {
    out += "{\"file\":";
    write_json_string(report.ignored->file, out);
    out += ",\"line\":";
    write_json_u64(report.ignored->line, out);
    out += ",\"pattern\":";
    // The key is "pattern", but the value is the text of the ignore line as the loaded rule holds
    // it.
    write_json_string(report.ignored->text, out);
    out.push_back('}');
  } else {
    out += "null";
  }
  out += ",\"policy_file\":";
  write_json_bool(report.policy_file, out);
  // Only with a malformed line, so that the answer for a sound file keeps its shape.
  if (!report.malformed.empty()) {
    out += ",\"malformed\":[";
    for (std::size_t i = 0; i < report.malformed.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += "{\"file\":";
      write_json_string(kExplainAttributesFile, out);
      out += ",\"line\":";
      write_json_u64(report.malformed[i].line, out);
      out += ",\"text\":";
      write_json_string(report.malformed[i].text, out);
      out += ",\"problem\":";
      write_json_string(codec::attribute_problem_line(report.malformed[i]), out);
      out.push_back('}');
    }
    out.push_back(']');
  }
  // Only for a link, so that the answer for any other path keeps its shape.
  if (const auto& link = report.link) {
    out += ",\"link\":{\"target\":";
    write_json_string(link->target, out);
    out += ",\"visibility\":";
    write_json_string(policy_label(link->target_visibility, link->target_published), out);
    out += ",\"matched\":";
    if (link->target_rule) {
      write_explain_rule_json(*link->target_rule, out);
    } else {
      out += "null";
    }
    out += ",\"own_visibility\":";
    write_json_string(policy_label(link->own_visibility, link->own_published), out);
    out += ",\"refused\":";
    // The inverse of the stored flag: true means that no single seal satisfies both paths and a
    // capture would refuse the link.
    write_json_bool(!link->sealed, out);
    out.push_back('}');
  }
  out += "}\n";
  return out;
}

// Owns the report, so it can be rendered after the workspace in run_explain has been closed.
class ExplainOutcome : public Outcome {
 public:
  explicit ExplainOutcome(ExplainReport report) : report_(std::move(report)) {}
  std::string render(OutputMode mode) const override { return render_explain(report_, mode); }

 private:
  ExplainReport report_;
};

// A link to a file is recorded with its target's bytes, so the capture seals it by both paths'
// rules; the report's verdict becomes that seal. A link to anything else records no bytes and is
// left to its own rule.
std::optional<LinkView> explain_link(const std::filesystem::path& root,
                                     const codec::AttributeRules& rules, const std::string& path,
                                     const std::string& target, ExplainReport& report) {
  std::error_code error;
  // is_regular_file follows links, so a target that is itself a link counts by what it finally
  // reaches. With the error argument a failed lookup returns false instead of throwing, and the
  // path is then treated as one without a link.
  if (!std::filesystem::is_regular_file(root / target, error)) return std::nullopt;
  // A name no repository path carries still has a rule, asked with its lossy text.
  const std::string asked = codec::is_valid_utf8(target) ? target : codec::utf8_lossy(target);
  LinkView link;
  link.target = asked;
  // The link's own verdict has to be saved here, before the report's fields are overwritten below;
  // otherwise the views could no longer show it.
  link.own_visibility = report.visibility;
  link.own_published = report.published;
  // The matching rule is kept only to show where the target's label came from. The seal itself is
  // asked for separately, so a target without a rule still gets a label.
  const auto match = codec::first_matching_rule(rules, asked);
  if (match) link.target_rule = explain_rule_view(*match->rule);
  const codec::Seal target_seal = seal_for_path(rules, asked);
  link.target_visibility = target_seal.visibility;
  link.target_published = target_seal.published;
  const std::optional<codec::Seal> decided = seal_for_link(rules, path, asked);
  link.sealed = decided.has_value();
  // An empty result means that the capture refuses the link. The report then keeps the link's own
  // verdict, and the views signal the refusal through the sealed flag.
  if (decided) {
    report.visibility = decided->visibility;
    report.published = decided->published;
  }
  return link;
}

}  // namespace

// Loads both files or fails: an error in either one ends the command, since a verdict from half
// the policy could mislead. Single malformed attribute lines are not such an error; they travel in
// the rules' problem list and are reported beside the verdict.
std::expected<PolicyFiles, CliError> load_policy_files(const Workspace& workspace) {
  auto attributes = attribute_rules_on_disk(workspace.root);
  if (!attributes) return std::unexpected(cli_error(std::move(attributes.error())));
  auto ignore = load_ignore_file(workspace.root / kExplainIgnoreFile);
  if (!ignore) return std::unexpected(cli_error(std::move(ignore.error())));
  return PolicyFiles{std::move(*attributes), std::move(*ignore)};
}

std::expected<ExplainReport, CliError> explain_path(const Workspace& workspace,
                                                    const std::string& path) {
  auto policy = load_policy_files(workspace);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // Refers into the loaded policy, which lives until this function returns; whatever the report
  // needs later has to be stored in it.
  const codec::AttributeRules& rules = policy->attributes;

  ExplainReport report;
  report.path = path;
  // Only whether something is there: the file itself is never opened. A dangling link is
  // something, and so is anything whose metadata could be read.
  std::error_code error;
  const auto status = std::filesystem::symlink_status(workspace.root / path, error);
  // Any error while reading the metadata counts as nothing being there. That does not stop the
  // report, because the rules work on the path's text alone.
  report.exists = !error && std::filesystem::exists(status);

  report.visibility = codec::visibility_for_path(rules, path);
  report.published = codec::path_is_published(rules, path);

  const auto match = codec::first_matching_rule(rules, path);
  // The index of the match is also the number of rules passed over: a match at index 2 skips rules
  // 0 and 1. Without a match the count is the whole list, which the human text relies on when it
  // says that every rule was tried.
  const std::size_t tried = match ? match->index : rules.rules.size();
  report.skipped.reserve(tried);
  for (std::size_t i = 0; i < tried; ++i)
    report.skipped.push_back(explain_rule_view(rules.rules[i]));
  if (match) report.matched = explain_rule_view(*match->rule);

  // One lookup settles both facts. A control file is reported as a policy file and gets no ignore
  // line, whatever the ignore file says.
  const RuleMatch verdict = match_path_rules(policy->ignore, path);
  report.policy_file = verdict.kind == RuleMatch::Kind::kControlFile;
  if (verdict.kind == RuleMatch::Kind::kMatched) {
    report.ignored =
        IgnoreLineView{std::string(kExplainIgnoreFile), verdict.rule->text, verdict.rule->line};
  }

  // Must follow the visibility assignments above, because explain_link saves them as the link's
  // own verdict and may then replace them.
  if (std::optional<std::string> target = link_target_in_tree(workspace.root, path)) {
    report.link = explain_link(workspace.root, rules, path, *target, report);
  }

  report.malformed = rules.problems;
  // Built last, since it reads almost every other field, the malformed lines and the link
  // included. A field set after this would be missing from the human view.
  report.human = explain_human_text(report, rules);
  return report;
}

// The human text was made in advance because it also needs the parsed rules, which are gone by
// now. The other two views need only the report and are built on demand.
std::string render_explain(const ExplainReport& report, OutputMode mode) {
  switch (mode) {
    case OutputMode::kPorcelain:
      return render_explain_porcelain(report);
    case OutputMode::kJson:
      return render_explain_json(report);
    case OutputMode::kHuman:
      break;
  }
  return report.human;
}

namespace verbs {

VerbResult run_explain(const VerbArgs& args) {
  const std::optional<std::string> path = args.first_positional();
  if (!path) return std::unexpected(cli_error("explain requires <path>"));
  // A missing argument and an empty one get different messages, both before the repository is
  // opened. An empty path joined to the root would name the root folder itself, which has no rule
  // of its own to explain.
  if (path->empty()) {
    return std::unexpected(
        cli_error("explain needs a path to explain — `.` is the repo root, not a path in it"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto report = explain_path(*workspace, *path);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::make_unique<ExplainOutcome>(std::move(*report));
}

}  // namespace verbs

}  // namespace varn::cli
