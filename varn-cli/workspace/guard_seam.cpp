#include "varn-cli/workspace/guard_seam.hpp"

#include "varn-cli/publish_gate.hpp"

namespace varn::cli::seam {

std::string undescribed_signing_refusal() {
  return "refusing to sign an un-described working change — its message becomes the permanent "
         "subject on git `main`\n  name it:        varn describe -m \"<subject>\"\n  or in one "
         "step: varn new -m \"<subject>\"\n  (your edits are captured and safe — only the "
         "signature was withheld)";
}

std::expected<std::vector<std::string>, CliError> check_signing_gates(Workspace& workspace,
                                                                      const TreeCapture* capture,
                                                                      const Allowances& allowances,
                                                                      bool no_snapshot) {
  if (no_snapshot || capture == nullptr) return std::vector<std::string>{};
  std::vector<std::string> published;
  for (const core::CapturedEntry& entry : capture->entries) {
    if (codec::path_is_published(capture->attribute_rules, entry.path)) {
      published.push_back(entry.path);
    }
  }
  return publish_gate(workspace, std::move(published), allowances);
}

std::expected<std::optional<std::string>, CliError> primary_naming_guard(Workspace&, bool,
                                                                         std::string_view) {
  return std::nullopt;
}

std::size_t registered_lane_count(const Workspace&) {
  return 0;
}

}  // namespace varn::cli::seam
