#pragma once
// The ferry/ folder: the git mirror's passes over a Workspace. It includes git/, sync/,
// workspace/ and the folders below them.
//
// What a mirror commit is made of: the git identity of an author or of this repository, a commit
// time that is reproducible from the version and keeps git's history monotonic (no clock is read),
// the git tree of a flat list of paths, and the commit itself, signed when the repository has an
// identity key. No reference is moved here.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/git_handles.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/ferry/bookkeeping.hpp"

namespace varn::work {

struct Workspace;

// The made-up domain of every address the mirror makes for an identity without one.
inline constexpr std::string_view kMirrorEmailDomain = "varn.invalid";

struct GitIdentity {
  std::string name;
  std::string email;
  bool operator==(const GitIdentity&) const = default;
};

// The name, an at sign and the mirror's domain.
std::string mirror_local_email(std::string_view name);

// This repository's git name and e-mail: the mirror's `user.name` and `user.email` as libgit2
// reads its configuration (global and system files included), each falling back to the identity's
// name (and that name at the mirror's domain).
GitIdentity mirror_committer(const Workspace& workspace, git_repository* repository);

// The git name and e-mail of a version's author: the mirror's `identity` entry for the key when it
// reads "name <e-mail>", else the first peer registered under the key (in name order), else
// "varn-" and the key's first 8 bytes in hex. Without a key, this repository's identity.
GitIdentity author_signature(const codec::KeyValues& identities,
                             const identity::PeerRegistry& peers, std::string_view identity_name,
                             const std::optional<codec::PublicKey>& author);

// Seconds since the epoch, with the offset the mirror always writes (+0000).
struct CommitTime {
  std::int64_t seconds = 0;
  std::int32_t offset_minutes = 0;
  char sign = '+';
  bool operator==(const CommitTime&) const = default;
};

// Each version's generation (`graph_versions_by_change`); one map serves a whole run.
using GenerationMap = std::map<codec::Oid, std::uint64_t>;

// The recorded time (else 1600000000 plus the generation), made at least one second younger than
// every parent commit.
std::expected<CommitTime, std::string> commit_time(const GenerationMap& generations,
                                                   const codec::Oid& version,
                                                   std::span<const core::GitCommit> parents,
                                                   const std::optional<std::uint64_t>& recorded);

// One author-and-committer signature of the identity at the time; a name or e-mail holding a
// control character is refused.
std::expected<core::GitSignature, std::string> mirror_signature(const GitIdentity& identity,
                                                                const CommitTime& time);

// A path of the tree ("/" between components), its blob (or subtree) and its git file mode.
struct MirrorTreeEntry {
  std::string path;
  git_oid id;
  std::uint32_t mode = 0;
};

// Writes the nested trees of the entries (one per directory, bottom-up) and answers the root's id.
// A name given twice at one level keeps the later one, so a directory wins over a file.
std::expected<git_oid, std::string> build_git_tree(git_repository* repository,
                                                   std::span<const MirrorTreeEntry> entries);

// Whether the text holds a control character (tab and DEL included): libgit2 writes names and
// e-mails into a commit's header lines as they are, where a line break starts a header of its own.
bool git_text_holds_control(std::string_view text);

// Signs a commit's text as an SSH signature in the namespace "git": the armored signature, or the
// reason it could not.
using SignCommitText = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The signer of a mirror commit of a version by `author`. A repository with an identity signs
// every commit it writes, so a missing private key is the signer's refusal rather than an
// unsigned commit the marks would keep for good. A version no key authored (a stranger's, taken
// in unsigned) gets no signer: git would report this identity's good signature over content it
// never signed.
SignCommitText mirror_commit_signer(const Workspace& workspace,
                                    const std::optional<codec::PublicKey>& author);

// Writes the commit (author and committer the signature, parents in order) and answers its id as
// 40 hex digits. With a signer the commit's text is signed and the signature written in git's
// default header; an empty signer (no identity key) writes it unsigned.
std::expected<std::string, std::string> create_mirror_commit(
    git_repository* repository, const SignCommitText& sign, const git_signature* signature,
    std::string_view message, const git_tree* tree, std::span<const core::GitCommit> parents);

}  // namespace varn::work
