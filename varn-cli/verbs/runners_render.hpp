#pragma once
// The outcome of `varn runners`: the forge's runner rows for people (name, short key, kinds and
// whether it is live), as porcelain rows and as one JSON document. Every text in a row came from
// the forge, so names are caged and never split a porcelain row. The porcelain and JSON shapes
// are frozen once shipped.

#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-work/runner/runners_list.hpp"

namespace varn::cli {

std::string render_runners(const RunnersListing& listing, OutputMode mode);

class RunnersOutcome : public Outcome {
 public:
  explicit RunnersOutcome(RunnersListing listing) : listing_(std::move(listing)) {}
  std::string render(OutputMode mode) const override { return render_runners(listing_, mode); }

 private:
  RunnersListing listing_;
};

}  // namespace varn::cli
