#pragma once
// The outcomes of `varn pipeline`: the rows of a listing or a run, and the trusted verdicts on a
// version, each rendered for people, as porcelain rows and as one JSON document. The porcelain and
// JSON shapes are frozen once shipped.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-work/pipeline/pipeline_run.hpp"
#include "varn-work/pipeline/pipeline_status.hpp"

namespace varn::cli {

std::string render_pipeline_rows(const PipelineResult& result, OutputMode mode);

class PipelineOutcome : public Outcome {
 public:
  explicit PipelineOutcome(PipelineResult result) : result_(std::move(result)) {}
  std::string render(OutputMode mode) const override { return render_pipeline_rows(result_, mode); }
  std::uint8_t exit_status() const override { return pipeline_exit_status(result_); }

 private:
  PipelineResult result_;
};

struct PipelineStatus {
  std::vector<PipelineVerdict> verdicts;
  codec::Oid version;
};

// The signers of the verdict as 64 hex digits, sorted, each once.
std::vector<std::string> verdict_signers(const PipelineStatus& status, std::string_view name);

std::string render_pipeline_status(const PipelineStatus& status, OutputMode mode);

class PipelineStatusOutcome : public Outcome {
 public:
  explicit PipelineStatusOutcome(PipelineStatus status) : status_(std::move(status)) {}
  std::string render(OutputMode mode) const override {
    return render_pipeline_status(status_, mode);
  }

 private:
  PipelineStatus status_;
};

}  // namespace varn::cli
