/*
 * Walks up from a directory to the nearest one whose `.varn` marks a repository, then decides
 * whether the store belonging to that root can be opened. Finding and opening are separate steps
 * with different tests: any known entry marks a root, but only a store with `identity` opens. The
 * store is `.varn` itself or the directory named by its `store` pointer. Failures come back as
 * finished messages for the user, with paths passed through display_path. A position with deferred
 * bodies is refused last, after the store has proved to be there.
 */
#include "varn-work/settings/repo_discovery.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// The entries a store directory may hold; any one of them makes a `.varn/` a store.
constexpr std::array<std::string_view, 45> kStoreMarkers = {
    "store",
    "lane-id",
    "identity",
    "objects",
    "manifest",
    "keyring",
    "escrow",
    "graph",
    "deposits",
    "purges",
    "quarantine-purges",
    "attestations",
    "attestation-ledger",
    "grant-cursors",
    "burn",
    "lost",
    "quarantine",
    "config",
    "shallow",
    "deferred-bodies",
    "working",
    "tip",
    "tree-hash",
    "stat-cache",
    "forge-view",
    "materialized-by",
    "never-materialized",
    "stale-disk",
    "stale-disk-unverified",
    "next-change",
    "heads",
    "working-change",
    "conflicts",
    "dock",
    "abandoned",
    "bisect",
    "resolved",
    "in-progress",
    "ops",
    "id",
    "id.pub",
    "peers",
    "git-mirror",
    "lanes",
    "object-digests",
};

// stat(2) follows links; any error reads as "not there".
bool exists_following_links(const fs::path& p, struct stat* out = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Filled in on success only; after a false return the caller's struct holds nothing about the
  // path.
  if (out) *out = st;
  return true;
}

std::string lossy_path_text(const fs::path& path) {
  const std::string& native = path.native();
  // A path on this platform is raw bytes that need not be UTF-8, so it is converted before it goes
  // into a message.
  return lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(native.data()), native.size()));
}

bool store_present(const fs::path& varn_dir) {
  // The first entry found ends the search, and neither its type nor its content matters. Only a
  // directory holding none of the names costs a stat for each of them.
  for (std::string_view name : kStoreMarkers) {
    struct stat st {};
    if (::stat((varn_dir / name).c_str(), &st) == 0) return true;
    // A store this user may not look into is still a store: answering from a directory above it
    // would answer for another repository.
    if (errno == EACCES) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> read_trimmed_file(const fs::path& file) {
  // Opened without waiting and read only when it is a short regular file: a named pipe in a
  // pointer's place would otherwise hold every verb run in the tree.
  auto bytes = core::read_short_state_file(file);
  if (!bytes) return std::nullopt;
  const std::string s(bytes->begin(), bytes->end());
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  // Text of blanks alone has no first position and counts as absent, so a returned value is never
  // empty.
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string::npos) return std::nullopt;
  const auto last = s.find_last_not_of(kBlank);
  // Both ends are inclusive, hence the + 1: in "  /s\n" first is 2 and last is 3, which gives the
  // two characters "/s".
  return s.substr(first, last - first + 1);
}

bool store_pointer_shown(std::string_view text) {
  return !text.empty() && text.front() == '/' && codec::is_valid_utf8(text) &&
         std::ranges::none_of(text, [](char c) {
           // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be
           // negative, compare below 0x20 and be taken for a control character.
           const auto byte = static_cast<unsigned char>(c);
           return byte < 0x20 || byte == 0x7f;
         });
}

bool is_repo_marker(const fs::path& dir) {
  const fs::path entry = dir / ".varn";
  struct stat st {};
  if (!exists_following_links(entry, &st)) return false;
  // A plain file ends the walk here, so a repository further up does not answer for this
  // directory.
  if (S_ISREG(st.st_mode)) return true;
  return S_ISDIR(st.st_mode) && store_present(entry);
}

std::expected<fs::path, std::string> canonical_start_dir(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // current_path can fail, for instance when the working directory has been deleted. An absolute
    // path never gets here and so cannot fail this way.
    if (ec) return std::unexpected("resolve the current directory: " + ec.message());
    absolute = cwd / path;
  }
  // Used as a stack: "/a/./b/../c" pushes a and b, pops b at the "..", then pushes c, and the
  // result is "/a/c".
  std::vector<fs::path> names;
  for (const fs::path& part : absolute.relative_path()) {
    // Iterating a path with a trailing slash yields an empty last part; skipping it makes "sub/"
    // and "sub" come out the same.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();  // at the root ".." stays at the root
      continue;
    }
    names.push_back(part);
  }
  fs::path out = absolute.root_path();
  for (const fs::path& name : names) out /= name;
  return out;
}

std::expected<FoundRepo, std::string> find_repo_root(const fs::path& start) {
  // Tested exactly as passed, so a start of "." that is a root stays "." and the working directory
  // is not looked up.
  if (is_repo_marker(start)) return FoundRepo{start, std::nullopt};
  auto normalised = canonical_start_dir(start);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  fs::path candidate = *normalised;
  // Moves to the parent before each test. From /r/a/b with the root at /r it tests /r/a, then /r,
  // and found_from becomes "a/b". The file system root is tested too, and then ends the loop
  // because it has no relative part.
  while (candidate.has_relative_path()) {
    candidate = candidate.parent_path();
    if (is_repo_marker(candidate)) {
      return FoundRepo{candidate, normalised->lexically_relative(candidate)};
    }
  }
  return std::unexpected(
      fmt::format("not a varn repo at {} or any parent directory (no .varn/). Run `varn init` "
                  "first.",
                  display_path(start)));
}

std::string display_path(const fs::path& path) {
  std::string text = lossy_path_text(path);
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix must be tried first, since it also starts with the shorter one.
  // `\\?\UNC\host\share` becomes `\\host\share`; the shorter rule would leave `UNC\host\share`.
  if (text.starts_with(kVerbatimUnc)) return "\\\\" + text.substr(kVerbatimUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

std::expected<fs::path, std::string> open_repo_at(const fs::path& root,
                                                  BodyDeclaration declaration) {
  const fs::path marker = root / ".varn";
  fs::path store = marker;
  // Without a pointer the store stays `.varn`, and open_store_dir compares against that same path
  // to tell the two cases apart.
  if (auto pointer = read_trimmed_file(marker / "store")) store = fs::path(*pointer);
  return open_store_dir(root, store, declaration);
}

std::expected<fs::path, std::string> open_store_dir(const fs::path& root, const fs::path& store,
                                                    BodyDeclaration declaration) {
  struct stat identity {};
  // Permission is tested before anything else because exists_following_links reports every error
  // as absence, so a store closed to this user would be called damaged or missing. errno is read
  // only after stat has failed, when it is meaningful.
  if (::stat((store / "identity").c_str(), &identity) != 0 && errno == EACCES) {
    // A store named by a lane's pointer is shown only when the pointer holds a path.
    const bool pointed = store != root / ".varn";
    return std::unexpected(fmt::format(
        "cannot open the varn repo at {}: its store {} cannot be read by this user (Permission "
        "denied) — check the store's owner and mode, or run as its owner",
        display_path(root),
        !pointed || store_pointer_shown(store.native())
            ? display_path(store)
            : fmt::format("(named by {})", display_path(root / ".varn" / "store"))));
  }
  // Discovery accepts any marker, but opening needs this entry. A `.varn/` holding only `heads` is
  // therefore found as a root and ends in the damaged message below.
  if (exists_following_links(store / "identity")) {
    if (auto refused = check_deferred_bodies(declaration, store, root)) {
      return std::unexpected(std::move(*refused));
    }
    return store;
  }
  std::error_code ec;
  // The error_code form returns false where the other would throw, so a path that cannot be
  // examined falls through to the last message.
  if (fs::is_directory(store, ec)) {
    return std::unexpected(fmt::format(
        "damaged varn repo at {}: its .varn/ store is there but holds no `identity`, so there is "
        "nothing to open — and no directory above it answers for it. Restore .varn/ from a "
        "backup or another position; if you meant to start over, move it aside first, then "
        "`varn init`.",
        display_path(root)));
  }
  return std::unexpected(
      fmt::format("not a varn repo at {} (no .varn/). Run `varn init` first.", display_path(root)));
}

namespace {

std::string recorded_value(const std::string& value) {
  // An empty value is put into words, as an empty pair of backticks would tell the reader nothing.
  // Other values come from the store's files, so control characters are handled before they reach
  // a terminal.
  return value.empty() ? std::string("an unrecorded value")
                       : fmt::format("`{}`", cage_control_chars(value));
}

}  // namespace

// The returned text is the refusal; an empty optional means the caller may go on.
std::optional<std::string> check_deferred_bodies(BodyDeclaration declaration,
                                                 const fs::path& store_dir, const fs::path& root) {
  // Either of the other two declarations passes at once, without the record being loaded.
  if (declaration != BodyDeclaration::kNothingDeclared) return std::nullopt;
  const std::optional<core::DeferredBodies> record =
      core::load_deferred_bodies(core::StoreLayout::primary(store_dir));
  if (!record) return std::nullopt;
  return fmt::format(
      "{} is a body-deferred position (.varn/deferred-bodies, recorded by {}): its changes name "
      "object bodies it has never fetched, and each is fetched from the remote {} when a "
      "question needs it. This verb declared neither that it fetches each body before reading "
      "it nor that it reads none, and here such a verb is refused rather than risk reporting an "
      "unfetched body as absent, sealed or missing (#2043, ADR 0093). `varn doctor` describes "
      "the position; the verb that made it is the one that reads it.",
      display_path(root), recorded_value(record->asked), recorded_value(record->remote));
}

}  // namespace varn::work
