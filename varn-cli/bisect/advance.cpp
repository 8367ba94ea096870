#include "varn-cli/bisect/advance.hpp"

namespace varn::cli {

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::kGood:
      return "good";
    case Verdict::kBad:
      return "bad";
    case Verdict::kSkip:
      return "skip";
  }
  return "skip";
}

std::string bisect_mark_description(Verdict, const codec::Oid&) {
  return {};
}

std::expected<BisectStep, CliError> advance_bisect(Workspace&, BisectState&, std::string_view) {
  return std::unexpected(cli_error("not built yet"));
}

}  // namespace varn::cli
