/*
 * Reads the pipeline file as a given version recorded it, not as the working tree holds it, and
 * folds the kinds of the matching steps into one set. The batch query repeats that read for each
 * version with the main trigger and drops versions whose set is empty.
 */
#include "varn-work/pipeline/pipeline_kinds.hpp"

#include "varn-work/base/std_streams.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/pipeline/pipeline_file.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

JobKinds load_pipeline_at(Workspace& workspace, const codec::Oid& version, Trigger trigger) {
  auto read = read_file_at_version(workspace, version, kPipelineFileName);
  // Callers cannot tell a missing or unreadable file from one without a matching step.
  if (!read || read->side.kind != DeltaSide::Kind::kReadable) return {};
  const Pipeline pipeline = parse_pipeline(lossy_utf8(read->side.bytes));
  JobKinds kinds;
  for (const PipelineStep& step : pipeline.steps) {
    if (step.trigger == trigger) kinds = job_kinds_add(kinds, step.kind);
  }
  return kinds;
}

std::vector<std::pair<codec::Oid, JobKinds>> versions_with_main_steps(
    Workspace& workspace, std::span<const codec::Oid> versions) {
  std::vector<std::pair<codec::Oid, JobKinds>> declared;
  for (const codec::Oid& version : versions) {
    const JobKinds kinds = load_pipeline_at(workspace, version, Trigger::kMain);
    if (kinds.bits != 0) declared.emplace_back(version, kinds);
  }
  return declared;
}

}  // namespace varn::work
