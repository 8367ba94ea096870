#pragma once
// The vocabulary that pipelines, runners and their signed verdicts share: the names of the tree a
// step judges (Trigger), the kind of work (StepKind), the kinds a runner may claim (JobKinds) and
// the lowest trust a runner runs (TrustFloor), whose codes the runner client carries (varn-net),
// and the verdict names pipeline/<trigger>/<kind>. The codes travel on the wire and the names in
// files and attestations, so neither may change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-net/job_codes.hpp"

namespace varn::work {

using net::JobKinds;
using net::StepKind;
using net::Trigger;
using net::TrustFloor;

std::string_view trigger_name(Trigger trigger);
std::string_view step_kind_name(StepKind kind);
std::string_view trust_floor_name(TrustFloor floor);

// Exact byte comparison: case, surrounding spaces and prefixes all count.
std::optional<Trigger> parse_trigger(std::string_view word);
std::optional<StepKind> parse_step_kind(std::string_view word);
std::optional<TrustFloor> parse_trust_floor(std::string_view word);

using net::job_kinds_add;
using net::job_kinds_has;
// "check", "run" or "check,run"; "-" for the empty set.
std::string job_kinds_text(JobKinds kinds);
// The names of the kinds in the set, `check` first.
std::vector<std::string_view> job_kinds_names(JobKinds kinds);

// A comma-separated list of kind names, each piece trimmed and matched exactly, empty pieces
// included (an empty piece is a bad one): the set, or the first bad piece as it was written.
std::expected<JobKinds, std::string_view> parse_job_kinds_list(std::string_view text);

// "`check` or `run`".
std::string kind_choices_text();
// "`change` or `main`".
std::string trigger_choices_text();
// "change|main".
std::string trigger_names_bar();

// "pipeline/<trigger>/<kind>".
std::string verdict_name(Trigger trigger, StepKind kind);
// The trigger and kind a verdict name names; none for anything else, "pipeline/approve" included.
std::optional<std::pair<Trigger, StepKind>> parse_verdict_name(std::string_view text);

}  // namespace varn::work
