// `varn whoami [--pubkey]` shows this repository's public key; `varn keygen` backfills a keypair
// into a repository that has none.

#include <fmt/format.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/public_key_line.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

VerbResult run_whoami(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const bool bare = args.has_flag("--pubkey");
  if (!identity::keypair_file_exists(workspace->store_dir)) {
    return std::unexpected(no_keypair_error(workspace->store_dir));
  }
  auto line = read_id_pub_line(workspace->store_dir);
  if (!line) return std::unexpected(std::move(line.error()));
  // Published as it stands, an `id.pub` that is not the public half of `id` would have peers seal
  // grants to a key nobody holds. A locked key cannot be checked; an open one always is.
  if (workspace->keypair) {
    auto published = identity::parse_public_key_line(*line);
    if (!published || *published != workspace->keypair->public_key) {
      return std::unexpected(cli_error(fmt::format(
          "{} is not the public half of {} — publishing it would have peers seal grants to a "
          "key nobody holds; rebuild it from the private key with `ssh-keygen -y -f {} > {}`",
          (workspace->store_dir / "id.pub").string(), (workspace->store_dir / "id").string(),
          (workspace->store_dir / "id").string(), (workspace->store_dir / "id.pub").string())));
    }
  }
  const identity::CommentCheck check =
      identity::id_pub_comment_name(workspace->identity_name, *line);
  WhoamiFacts facts;
  facts.name = workspace->identity_name;
  facts.public_key_text = *line;
  facts.pubkey_only = bare;
  std::optional<std::string> note;
  switch (check.kind) {
    case identity::CommentCheck::Kind::kMatch:
      facts.key_name.kind = KeyNameRecord::Kind::kMatches;
      break;
    case identity::CommentCheck::Kind::kOther:
      facts.key_name.kind = KeyNameRecord::Kind::kOtherName;
      facts.key_name.other_name = check.name;
      note = fmt::format(
          "warning: .varn/identity says \"{}\" but this key was minted for \"{}\" — varn printed "
          "no `peer add` line, because publishing that pair would seal grants meant for one "
          "identity to the other's key (#1390, ADR 0015).",
          cage_control_chars(workspace->identity_name), cage_control_chars(check.name));
      break;
    case identity::CommentCheck::Kind::kNoName:
      facts.key_name.kind = KeyNameRecord::Kind::kNoName;
      break;
  }
  return text_outcome(render_whoami(facts), std::move(note));
}

VerbResult run_keygen(const VerbArgs& /*args*/) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // Looked at, written and read back under the store lock, so two at once never mint two keys
  // and leave `id` from one beside `id.pub` from the other.
  auto lock = lock_key_files(*workspace);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (identity::keypair_file_exists(workspace->store_dir)) {
    return std::unexpected(cli_error(
        "keypair already exists at .varn/id — remove it first if you want to regenerate"));
  }
  if (auto made = identity::generate_and_save_keypair(
          workspace->store_dir, identity::key_comment(workspace->identity_name));
      !made) {
    return std::unexpected(cli_error(identity::identity_error_display(made.error())));
  }
  auto line = read_id_pub_line(workspace->store_dir);
  if (!line) return std::unexpected(std::move(line.error()));
  return text_outcome(fmt::format(
      "generated keypair at .varn/id (private) and .varn/id.pub (public)\npublic key: {}\n",
      cage_control_chars(*line)));
}

}  // namespace varn::cli::verbs
