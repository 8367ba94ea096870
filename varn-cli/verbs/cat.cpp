#include "varn-cli/verbs/cat.hpp"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "varn-cli/open_repo.hpp"
#include "varn-cli/render/short_forms.hpp"
#include "varn-cli/render/time_text.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"
#include "varn-cli/workspace/change_args.hpp"
#include "varn-cli/workspace/recorded_reads.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::cli {

namespace {

constexpr std::string_view kCatWhy = "`varn cat` reads one path's recorded bytes at ONE change";

}  // namespace

std::string describe_path_object(const PathRefusal& refusal, std::string_view path,
                                 const codec::Oid& version, const std::optional<codec::Oid>& object,
                                 std::string_view identity, std::uint64_t now) {
  const std::string shown = codec::to_slash_path(path);
  const std::string at = render_detail::hex8(version.span());
  const std::string suffix =
      object ? fmt::format(" (object {})", render_detail::hex8(object->span())) : std::string();
  switch (refusal.kind) {
    case PathRefusal::Kind::kNotInTree:
      return fmt::format(
          "{} is not in the tree at {} — that change never recorded it. Nothing was printed: empty "
          "output here would read as an empty file rather than an absent one.",
          shown, at);
    case PathRefusal::Kind::kBurned:
      return fmt::format(
          "{0} was burned at {1}{2} — its bytes were destroyed on purpose (ADR 0038), so no key "
          "and no grant will ever open it again. `varn log --path {0}` still shows where it was.",
          shown, at, suffix);
    case PathRefusal::Kind::kStillEmbargoed:
      return fmt::format(
          "{} is embargoed at {}{} until {} ({}) — the key is withheld from everyone until then, "
          "its author included (ADR 0007), so no grant opens it early. It is {} seconds away on "
          "this repo's clock.",
          shown, at, suffix, refusal.reveal_at, format_utc_datetime(refusal.reveal_at),
          refusal.reveal_at - now);
    case PathRefusal::Kind::kSealed:
      break;
  }
  return fmt::format(
      "{0} is sealed to {1} at {2}{3} — the content is recorded but this identity holds no live "
      "key for it (never granted, or a grant that has since expired). Ask a holder to run `varn "
      "grant {0} {1}`. Nothing was printed and nothing was written: ciphertext is not the file.",
      shown, identity, at, suffix);
}

std::expected<codec::Bytes, CliError> cat_bytes(Workspace& workspace, std::string_view path,
                                                const std::optional<std::string>& change) {
  std::optional<codec::Oid> version;
  if (change) {
    auto one = require_one_change(workspace, *change, kCatWhy);
    if (!one) return std::unexpected(std::move(one.error()));
    version = *one;
  }
  auto read = read_file_at_version(workspace, version, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return classify_read_outcome(workspace, path, std::move(*read));
}

std::expected<codec::Bytes, CliError> classify_read_outcome(const Workspace& workspace,
                                                            std::string_view path,
                                                            RecordedRead read) {
  DeltaSide& side = read.side;
  PathRefusal refusal;
  std::optional<codec::Oid> object;
  switch (side.kind) {
    case DeltaSide::Kind::kReadable:
      return std::move(side.bytes);
    case DeltaSide::Kind::kAbsent:
      break;
    case DeltaSide::Kind::kBurned:
      refusal.kind = PathRefusal::Kind::kBurned;
      object = side.address;
      break;
    case DeltaSide::Kind::kSealed:
      object = side.address;
      if (read.visibility && read.visibility->is_embargoed() &&
          workspace.now < read.visibility->reveal_at()) {
        refusal = {PathRefusal::Kind::kStillEmbargoed, read.visibility->reveal_at()};
      } else {
        refusal.kind = PathRefusal::Kind::kSealed;
      }
      break;
  }
  return std::unexpected(cli_error(describe_path_object(refusal, path, read.version, object,
                                                        workspace.identity_name, workspace.now)));
}

namespace verbs {

VerbResult run_cat(const VerbArgs& args) {
  const std::vector<std::string> words = args.positionals();
  if (words.empty())
    return std::unexpected(cli_error("usage: varn cat <path> [<selector>|<revset>]"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  std::optional<std::string> change;
  if (words.size() > 1) change = words[1];
  auto bytes = cat_bytes(*workspace, words[0], change);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::make_unique<BytesOutcome>(std::move(*bytes));
}

}  // namespace verbs

}  // namespace varn::cli
