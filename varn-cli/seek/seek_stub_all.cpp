// Placeholder bodies while the real ones are written.
#include "varn-cli/seek/seek_answer.hpp"
#include "varn-cli/seek/seek_flags.hpp"
#include "varn-cli/seek/seek_heads.hpp"
#include "varn-cli/seek/seek_render.hpp"
#include "varn-cli/seek/seek_schema.hpp"
#include "varn-cli/seek/seek_scp.hpp"
#include "varn-cli/verb_args.hpp"

namespace varn::cli {

const std::string_view kSeekUsage = "usage: varn seek";

std::string_view seek_target_kind_text(SeekTargetKind) {
  return "varn-local";
}
// Copies the text into the hit, so the hit does not depend on the caller's buffer. The last
// parameter is ignored and the text is kept at full length.
SeekHit clip_hit(std::uint64_t line, std::string_view text, std::optional<std::uint64_t>) {
  return {line, std::string(text), false};
}
std::vector<SeekHit> clip_hits(std::span<const NumberedLine>, std::optional<std::uint64_t>) {
  return {};
}
// Succeeds with default flags whatever the arguments hold.
std::expected<SeekFlags, CliError> read_seek_flags(const VerbArgs&) {
  return SeekFlags{};
}
// Gives no number for any input, digits included.
std::optional<std::uint64_t> parse_seek_number(std::string_view) {
  return std::nullopt;
}
// An empty initializer for expected<void> is the success value, so this check passes for all
// arguments.
std::expected<void, CliError> check_schema_alone(const VerbArgs&) {
  return {};
}
std::optional<std::string_view> first_gc_only_flag(const VerbArgs&) {
  return std::nullopt;
}
std::expected<SeekQuestion, CliError> parse_seek_question(const VerbArgs&) {
  return SeekQuestion{};
}
std::expected<RowBound, CliError> parse_row_bound(const VerbArgs&) {
  return RowBound{};
}
// Zero is a successful value here, not an error.
std::expected<std::uint64_t, CliError> parse_fresh_window(const VerbArgs&) {
  return 0;
}
std::expected<Pathspec, CliError> build_seek_pathspec(const VerbArgs&) {
  return Pathspec{};
}
std::expected<std::uint64_t, CliError> seek_cache_cap() {
  return kSeekDefaultCacheCap;
}
// Ignores its argument, null included, and gives the same cap as seek_cache_cap.
std::expected<std::uint64_t, CliError> seek_cache_cap_from(const char*) {
  return kSeekDefaultCacheCap;
}
std::string render_seek_answer(const SeekAnswer&, OutputMode) {
  return {};
}
std::string seek_answer_json(const SeekAnswer&) {
  return {};
}
// Drops the answer and wraps an empty text as the outcome.
OutcomePtr seek_answer_outcome(SeekAnswer) {
  return text_outcome({});
}
std::span<const std::string_view> seek_verb_codes() {
  return {};
}
std::span<const std::string_view> seek_shared_codes() {
  return {};
}
std::string seek_schema() {
  return {};
}
std::optional<ScpLike> split_scp_like(std::string_view) {
  return std::nullopt;
}
std::string multi_head_lines(std::span<const SeekHead>) {
  return {};
}
// The message is empty and neither parameter is read; only the `multi_head` code tells a caller
// what happened.
CliError multi_head_error(std::string_view, std::span<const SeekHead>) {
  return cli_error("", "multi_head");
}

}  // namespace varn::cli
