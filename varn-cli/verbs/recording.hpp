#pragma once
// The bodies of the two verbs on the main road: `describe` names the working change, `new`
// finalizes it (captures, runs the `finalize` gates, signs) and starts the next one.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

class VerbArgs;

// The entries of `describe` and `new` accept trailing words only to refuse them here (code
// bad_flag_value): a shell that split one -m argument would otherwise record a truncated subject.
std::expected<void, CliError> reject_stray_message_words(const VerbArgs& args);

// The working tree walked with its rules, as the recording verbs' steps share it: one capture
// whose digests come from the stat cache where it vouches, and whose bytes are kept for the files
// it read.
std::expected<TreeCapture, CliError> load_ignore_rules(const Workspace& workspace);

struct DescribeRequest {
  std::string message;
  Allowances allowances;
  bool allow_primary = false;
};
std::expected<OutcomePtr, CliError> describe_change(Workspace& workspace,
                                                    const DescribeRequest& request);

struct FinalizeRequest {
  Allowances allowances;
  std::optional<std::string> message;
  bool no_snapshot = false;
  bool allow_primary = false;
  bool skip_gates = false;
};
std::expected<OutcomePtr, CliError> finalize_change(const Spawner& spawner, Workspace& workspace,
                                                    const FinalizeRequest& request);

// The note after a signature: " ({n} path{s})" when the changed paths were counted; the form
// without lanes, or the form that names how many lanes share the store.
std::string signed_note(bool counted, std::size_t changed, std::size_t lanes,
                        const codec::Oid& version);

// Appends "first-seal summary unavailable: {}\n" with the error's message.
void seal_summary_unavailable_line(std::string& text, const CliError& error);

// "a fresh change": what `new` names when the slot holds no fresh change after signing.
std::string fresh_change_placeholder();

}  // namespace varn::cli
