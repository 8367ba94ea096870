/*
 * Makes the parts of a mirror commit and writes the commit: trees from flat path lists,
 * identities, times, signatures and the optional signing step. A time from `commit_time` and an
 * identity go into `mirror_signature`. Its result, a tree and a signer from `mirror_commit_signer`
 * then go into `create_mirror_commit`. Most failures are returned as text, and several inputs that
 * git would cut short or misread are rejected before they reach libgit2.
 */
#include "varn-work/ferry/mirror_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-codec/text_cage.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/ferry/bookkeeping.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// A configured text, or none when it is unset or cannot be read.
std::optional<std::string> mirror_config_text(const core::GitLibrary& git, git_config* config,
                                              const char* key) {
  core::GitBuffer value;
  // The text is copied because the buffer is local and ends with this call.
  if (git.config_get_string_buf(value.get(), config, key) != 0) return std::nullopt;
  return std::string(value.view());
}

// Start of the count for versions without a recorded time: generation 7 gets 1600000007, so later
// generations get later times.
constexpr std::int64_t kMirrorBaseTime = 1600000000;

// Writes one directory level and recurses for those below it. "a/b/c" is filed here under "a" as
// "b/c", one level down under "b" as "c", and there it becomes a file entry. No entries at all
// give the empty tree.
std::expected<git_oid, std::string> build_tree_level(const core::GitLibrary& git,
                                                     git_repository* repository,
                                                     std::span<const MirrorTreeEntry> entries) {
  // These pointers lead into `entries`, which has to stay alive for the whole call.
  std::vector<const MirrorTreeEntry*> files;
  std::map<std::string, std::vector<MirrorTreeEntry>> directories;
  for (const MirrorTreeEntry& entry : entries) {
    const std::size_t slash = entry.path.find('/');
    if (slash == std::string::npos) {
      files.push_back(&entry);
    } else {
      directories[entry.path.substr(0, slash)].push_back(
          {entry.path.substr(slash + 1), entry.id, entry.mode});
    }
  }
  git_treebuilder* made = nullptr;
  if (const int rc = git.treebuilder_new(&made, repository, nullptr); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  const core::GitTreeBuilder builder(made);
  const auto insert = [&](const std::string& name, const git_oid& id,
                          std::uint32_t mode) -> std::expected<void, std::string> {
    // A C string ends at a NUL: the name would reach git cut short.
    if (name.find('\0') != std::string::npos) {
      return std::unexpected(fmt::format("tree entry {} holds a NUL byte",
                                         codec::cage_control_chars(codec::utf8_lossy(name))));
    }
    if (const int rc = git.treebuilder_insert(nullptr, builder.get(), name.c_str(), &id,
                                              static_cast<git_filemode_t>(mode));
        rc != 0) {
      return std::unexpected(mirror_git_text(git, rc));
    }
    return {};
  };
  for (const MirrorTreeEntry* file : files) {
    if (auto done = insert(file->path, file->id, file->mode); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  for (const auto& [name, below] : directories) {
    // The subtree is written first because its parent's entry needs its id. An error at any depth
    // ends the whole build.
    auto sub = build_tree_level(git, repository, below);
    if (!sub) return std::unexpected(std::move(sub.error()));
    if (auto done = insert(name, *sub, GIT_FILEMODE_TREE); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  git_oid written{};
  if (const int rc = git.treebuilder_write(&written, builder.get()); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  return written;
}

}  // namespace

std::string mirror_local_email(std::string_view name) {
  return fmt::format("{}@{}", name, kMirrorEmailDomain);
}

GitIdentity mirror_committer(const Workspace& workspace, git_repository* repository) {
  // Starts from the workspace identity, and the config then replaces name and email independently.
  // With only `user.name` set, the email is still the one derived from the workspace name. A
  // config that cannot be opened leaves both defaults.
  GitIdentity identity{workspace.identity_name, mirror_local_email(workspace.identity_name)};
  const core::GitLibrary& git = core::git_library_or_exit();
  git_config* opened = nullptr;
  if (git.repository_config(&opened, repository) != 0) return identity;
  const core::GitConfig config(opened);
  if (auto name = mirror_config_text(git, config.get(), "user.name")) identity.name = *name;
  if (auto email = mirror_config_text(git, config.get(), "user.email")) identity.email = *email;
  return identity;
}

GitIdentity author_signature(const codec::KeyValues& identities,
                             const identity::PeerRegistry& peers, std::string_view identity_name,
                             const std::optional<codec::PublicKey>& author) {
  // Sources are tried in order: the given identity name when there is no author, the identities
  // table, the peer registry, and last a name made from the key itself.
  if (!author) return {std::string(identity_name), mirror_local_email(identity_name)};
  if (const auto entry = identities.find(codec::hex_encode(*author)); entry != identities.end()) {
    const std::string& text = entry->second;
    const std::size_t open = text.find(" <");
    // Splits "name <email>". For "N <m>", `open` is 1 and the size 5, so the name is "N" and the
    // email is the 5 - 1 - 3 = 1 character from index 3. An entry of another shape falls through
    // to the peer registry.
    if (open != std::string::npos && text.ends_with('>') && text.size() >= open + 3) {
      return {text.substr(0, open), text.substr(open + 2, text.size() - open - 3)};
    }
  }
  for (const auto& [name, key_text] : identity::peer_registry_entries(peers)) {
    auto key = identity::peer_key_by_name(peers, name);
    // A lookup that fails and one that finds no key are both passed over, and the search goes on.
    if (key && key->has_value() && **key == *author) return {name, mirror_local_email(name)};
  }
  // Eight bytes give 16 hex digits. The name carries the "varn-" prefix, while the email is built
  // from the bare digits.
  const std::string digits =
      codec::hex_encode(std::span<const std::uint8_t>(author->bytes.data(), 8));
  return {"varn-" + digits, mirror_local_email(digits)};
}

std::expected<CommitTime, std::string> commit_time(const GenerationMap& generations,
                                                   const codec::Oid& version,
                                                   std::span<const core::GitCommit> parents,
                                                   const std::optional<std::uint64_t>& recorded) {
  // The generation is required even when a recorded time will be used, so a stale map fails here
  // in either case.
  const auto generation = generations.find(version);
  if (generation == generations.end()) {
    return std::unexpected(fmt::format(
        "no generation recorded for change {} — the generation map was read before this change "
        "existed; it must be re-read past any capture",
        codec::oid_short_hex(version)));
  }
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A recorded time is what a version's author claims; git's time field is signed 64-bit.
  const std::uint64_t base = recorded ? *recorded : kMirrorBaseTime + generation->second;
  // The largest signed value is refused too, which keeps the cast below in range and leaves room
  // for a child to be one second later.
  if (base >= kLatest) {
    return std::unexpected(fmt::format("change {}: time {} does not fit a git commit",
                                       codec::oid_short_hex(version), base));
  }
  CommitTime time;
  time.seconds = static_cast<std::int64_t>(base);
  // A commit must be later than all of its parents. With a base of 100 and parents at 90 and 120
  // the result is 121, while a base of 130 stays as it is.
  if (!parents.empty()) {
    const core::GitLibrary& git = core::git_library_or_exit();
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const core::GitCommit& parent : parents) {
      largest = std::max<std::int64_t>(largest, git.commit_time(parent.get()));
    }
    if (time.seconds <= largest) {
      // Tested before adding one, because signed overflow is undefined behaviour.
      if (largest == std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(
            fmt::format("change {}: a parent commit's time {} leaves no later "
                        "time for it",
                        codec::oid_short_hex(version), largest));
      }
      time.seconds = largest + 1;
    }
  }
  return time;
}

bool git_text_holds_control(std::string_view text) {
  // The cast matters where `char` is signed: bytes of 0x80 and up, as in UTF-8 names, would be
  // negative and count as below 0x20. Newline and tab do count as control characters.
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::expected<core::GitSignature, std::string> mirror_signature(const GitIdentity& identity,
                                                                const CommitTime& time) {
  // Git keeps name and email on one header line, so a newline would break the commit's format, and
  // a NUL would end the C strings passed below.
  for (const std::string* text : {&identity.name, &identity.email}) {
    if (git_text_holds_control(*text)) {
      return std::unexpected(fmt::format("git identity {} <{}> holds a control character",
                                         codec::cage_control_chars(identity.name),
                                         codec::cage_control_chars(identity.email)));
    }
  }
  const core::GitLibrary& git = core::git_library_or_exit();
  git_signature* made = nullptr;
  // Minutes are held apart from their sign: '-' with 90 gives -90, and any other sign leaves them
  // positive.
  const int offset = time.sign == '-' ? -time.offset_minutes : time.offset_minutes;
  if (const int rc = git.signature_new(&made, identity.name.c_str(), identity.email.c_str(),
                                       time.seconds, offset);
      rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  return core::GitSignature(made);
}

std::expected<git_oid, std::string> build_git_tree(git_repository* repository,
                                                   std::span<const MirrorTreeEntry> entries) {
  return build_tree_level(core::git_library_or_exit(), repository, entries);
}

std::expected<std::string, std::string> create_mirror_commit(
    git_repository* repository, const SignCommitText& sign, const git_signature* signature,
    std::string_view message, const git_tree* tree, std::span<const core::GitCommit> parents) {
  // libgit2 reads the message up to its first NUL: the trailers after one would be lost.
  if (message.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("commit message holds a NUL byte"));
  }
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string text(message);
  std::vector<const git_commit*> parent_list;
  parent_list.reserve(parents.size());
  // These are borrowed pointers, so the parents must outlive the commit calls below.
  for (const core::GitCommit& parent : parents) parent_list.push_back(parent.get());
  git_oid written{};
  // An empty signer means an unsigned commit. Here as in the signed path, one signature serves as
  // both author and committer, and no ref is moved, so the caller has to point something at the
  // returned id.
  if (!sign) {
    if (const int rc =
            git.commit_create(&written, repository, nullptr, signature, signature, nullptr,
                              text.c_str(), tree, parent_list.size(), parent_list.data());
        rc != 0) {
      return std::unexpected(mirror_git_text(git, rc));
    }
    return core::git_oid_text(git, written);
  }
  core::GitBuffer buffer;
  // This produces the commit's text without storing it, since the signature has to be made over
  // that text before the object is written.
  if (const int rc =
          git.commit_create_buffer(buffer.get(), repository, signature, signature, nullptr,
                                   text.c_str(), tree, parent_list.size(), parent_list.data());
      rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  const std::string content(buffer.view());
  if (!codec::is_valid_utf8(content))
    return std::unexpected(std::string("commit buffer is not utf-8"));
  auto armored = sign(content);
  if (!armored) return std::unexpected(std::move(armored.error()));
  // `content` must be exactly what was signed, because a signature over other bytes would not
  // verify.
  if (const int rc = git.commit_create_with_signature(&written, repository, content.c_str(),
                                                      armored->c_str(), nullptr);
      rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  return core::git_oid_text(git, written);
}

SignCommitText mirror_commit_signer(const Workspace& workspace,
                                    const std::optional<codec::PublicKey>& author) {
  std::error_code pub_ec;
  // With the error code overload, a failed file check reads as "no file" instead of throwing.
  const bool has_identity = workspace.keypair || workspace.own_public_key ||
                            std::filesystem::exists(workspace.store_dir / "id.pub", pub_ec);
  // An empty function makes `create_mirror_commit` take its unsigned path.
  if (!author || !has_identity) return {};
  // The signer holds a raw pointer, so it must not outlive the workspace's keypair. The pointer is
  // null when only a public key or `id.pub` is present, and it is passed on to
  // `sign_commit_buffer` as it is.
  const codec::IdentityKeypair* keypair = workspace.keypair.get();
  return [keypair](std::string_view text) { return sign_commit_buffer(keypair, text); };
}

}  // namespace varn::work
