#include "varn-work/sync/clone.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <cerrno>

#include <string_view>
#include <system_error>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/remotes.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreName = ".varn";

std::string shown_dir(const fs::path& dir) {
  return cage_control_chars(dir.string());
}

std::string shown_url(std::string_view url) {
  return cage_control_chars(net::url_for_display(url));
}

CliError missing_identity() {
  return cli_error(fmt::format(
      "{0} needs an identity — run:\n    {1}\n  <name> labels a signing keypair `{0}` mints, and "
      "custody, allowlists and forge namespaces are keyed by that key rather than its label — so "
      "varn will not choose one for you\n  one name across every repo on this machine? `varn "
      "config set identity <name>` once, then `{2}` uses it",
      "clone", "varn clone <url> <dir> --identity <name>", "varn clone <url> <dir>"));
}

// The name goes into the store's `identity` and the key files' one-line comment: a name either
// cannot carry is refused before anything exists, so it never leaves a half-made clone behind.
std::optional<CliError> identity_name_refusal(const std::string& name) {
  switch (identity::peer_name_fault(name)) {
    case identity::NameFault::kNone:
      return std::nullopt;
    case identity::NameFault::kNotOneLine:
      break;
    case identity::NameFault::kMisread:
    case identity::NameFault::kFlag:
      if (name.empty()) break;
      return cli_error(fmt::format(
          "clone: the identity name '{}' cannot be a peer's name — `varn peer add` and `varn "
          "whoami` refuse or misread a name that holds `=`, begins with `#` or `-`, or begins or "
          "ends with white space; choose another name. Nothing was created",
          cage_echo(name)));
  }
  return cli_error(
      "clone: the identity name must be text on one line and not empty; nothing was created");
}

// Whether something stands at the path, without following a link there. A look that fails for
// another reason than absence answers yes: cleanup then never takes what it cannot account for.
bool stands(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool climbs_out_of_missing(const fs::path& dir) {
  fs::path prefix;
  bool missing = false;
  for (const fs::path& part : dir) {
    if (missing && part == "..") return true;
    prefix /= part;
    if (!missing && !stands(prefix)) missing = true;
  }
  return false;
}

bool is_directory_through_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec)) && !ec;
}

}  // namespace

std::expected<std::optional<std::string>, CliError> default_identity_name() {
  auto config = load_config_here();
  if (!config) return std::unexpected(cli_error(std::move(config.error())));
  if (auto value = config_lookup(*config, "identity")) {
    if (!value->value.empty()) return std::optional<std::string>(value->value);
  }
  return std::optional<std::string>{};
}

std::expected<std::uint32_t, CliError> parse_clone_depth(std::string_view text) {
  const auto not_whole = [&] {
    return std::unexpected(cli_error(fmt::format(
        "--depth takes a whole number of generations, not `{}`", cage_control_chars(text))));
  };
  const std::optional<std::uint64_t> value = codec::parse_plus_decimal_u64(text);
  if (!value || *value > 4294967295U) return not_whole();
  return static_cast<std::uint32_t>(*value);
}

CloneTargetBefore read_clone_target(const fs::path& dir) {
  CloneTargetBefore before;
  before.dir_existed = stands(dir);
  before.store_existed = before.dir_existed && stands(dir / kStoreName);
  before.first_made = dir;
  if (!before.dir_existed) {
    for (fs::path up = dir.parent_path(); !up.empty() && up != up.parent_path() && !stands(up);
         up = up.parent_path()) {
      before.first_made = up;
    }
  }
  return before;
}

std::string clean_up_clone(const fs::path& dir, const CloneTargetBefore& before) {
  if (before.store_existed) {
    return fmt::format("cleanup: nothing removed — {} already held a {} before this run",
                       shown_dir(dir), kStoreName);
  }
  // remove_all takes a link it meets as the link itself, never what it points to, so nothing
  // outside what this run made is reached through one.
  std::error_code ec;
  if (!before.dir_existed) {
    const fs::path& made = before.first_made.empty() ? dir : before.first_made;
    // A run that failed making its directory made nothing: there is nothing to take back.
    if (!stands(made)) {
      return fmt::format("cleanup: nothing removed — this run created nothing at {}",
                         shown_dir(dir));
    }
    fs::remove_all(made, ec);
    if (ec) {
      return fmt::format("cleanup: could not remove {} ({}) — remove it before retrying",
                         shown_dir(made), ec.message());
    }
    return fmt::format(
        "cleanup: removed {}, which this run created — the keypair it minted went with it, so a "
        "re-run mints another",
        shown_dir(made));
  }
  fs::remove_all(dir / kStoreName, ec);
  if (ec) {
    return fmt::format(
        "cleanup: could not remove the {} this run created under {} ({}) — remove it before "
        "retrying",
        kStoreName, shown_dir(dir), ec.message());
  }
  return fmt::format(
      "cleanup: removed the {} this run created under {}, which pre-existed — the rest of it is "
      "untouched",
      kStoreName, shown_dir(dir));
}

std::string clean_up_without_store(const fs::path& dir, const CloneTargetBefore& before) {
  const fs::path& made = before.first_made.empty() ? dir : before.first_made;
  if (!before.dir_existed) {
    // Only directories left empty go, deepest first: rmdir never takes what another run put in.
    std::error_code ec;
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
      if (!fs::remove(at, ec) || ec) break;
      if (at == made) {
        return fmt::format("cleanup: removed {}, which this run created and left empty",
                           shown_dir(made));
      }
    }
  }
  return fmt::format("cleanup: nothing removed — this run made no store at {}", shown_dir(dir));
}

namespace {

// Two spellings of one URL that differ by a closing slash name the same place.
bool same_clone_url(std::string_view a, std::string_view b) {
  while (a.ends_with('/')) a.remove_suffix(1);
  while (b.ends_with('/')) b.remove_suffix(1);
  return a == b;
}

// The steps from the store's creation (or, resuming, from the store an unfinished run left) to
// the checkout's fill; any failure here is cleaned up.
std::expected<std::string, CliError> clone_steps(const CloneRequest& request,
                                                 const CloneSteps& steps, const std::string& name,
                                                 const CloneTargetBefore& before, bool resuming,
                                                 bool& store_made, bool& kept_for_retry) {
  std::string text;
  std::optional<TreeRunLock> run_lock;
  if (!resuming) {
    // A `.varn` that holds no store yet would be filled where it stands, and a failure after
    // that could take nothing back: a clone makes its own store or none.
    if (before.store_existed && !core::has_store_entries(request.dir / kStoreName)) {
      return std::unexpected(cli_error(fmt::format(
          "clone: {} already holds a {} that is not a repository — a clone makes its own store "
          "and never fills one it did not make; move it aside and clone again",
          shown_dir(request.dir), kStoreName)));
    }
    // The store is marked unfinished before anyone can see it, so no kill leaves a store that
    // passes for a whole clone; and its run lock is taken before anyone can see it too, and held
    // to the end of this run, so no other clone takes this one for a clone cut short.
    const StoreReady mark = [&](const fs::path& store) -> std::expected<void, CliError> {
      auto held = TreeRunLock::take(store, "clone: the new store is already in use");
      if (!held) return std::unexpected(std::move(held.error()));
      run_lock.emplace(std::move(*held));
      if (auto saved = core::save_clone_unfinished(core::StoreLayout::primary(store), request.url);
          !saved) {
        return std::unexpected(cli_error(
            fmt::format("clone: marking the new store unfinished: {}", saved.error().message())));
      }
      return {};
    };
    auto created = steps.create_store(request.dir, name, mark);
    if (!created) return std::unexpected(std::move(created.error()));
    store_made = true;
    text = std::move(*created);
  }

  auto opened = open_workspace(request.dir, core::read_verb_clock(), true, true, true);
  if (!opened) return std::unexpected(cli_error(std::move(opened.error())));
  Workspace& workspace = *opened;
  if (resuming) {
    // The store's keypair is the unfinished clone's; another identity asked for would be
    // silently dropped.
    if (request.identity && *request.identity != workspace.identity_name) {
      return std::unexpected(cli_error(fmt::format(
          "clone: {0} holds a clone of {1} that did not finish, made as {2}, not {3} — `varn "
          "clone {1} {0}` (without --identity, or with --identity {2}) finishes it; to clone as "
          "{3}, remove {0} first. Nothing was changed",
          shown_dir(request.dir), shown_url(request.url),
          cage_control_chars(workspace.identity_name), cage_control_chars(*request.identity))));
    }
    text = fmt::format(
        "resuming the unfinished clone of {} in {} as {}: its store and keypair stay, and what "
        "it still lacks is taken in\n",
        shown_url(request.url), shown_dir(request.dir),
        cage_control_chars(workspace.identity_name));
  }

  if (auto added = add_remote(load_remote_config(workspace), "origin", request.url); !added) {
    return std::unexpected(cli_error(std::move(added.error())));
  }

  auto host = probe_sync_host(workspace, request.url, "clone");
  if (!host) return std::unexpected(std::move(host.error()));
  // Taking the store back would take the key with it, and the next run would mint one its
  // operator has never seen: the store stays, marked unfinished, so the same clone run again
  // resumes with the key the operator is given now.
  if (host->key_not_admitted) {
    kept_for_retry = true;
    return std::unexpected(cli_error(fmt::format(
        "clone: {0} is a relay that reads only for the keys on its allowlist, and this clone's "
        "key is not one of them — nothing was taken in.\n  the identity this clone minted is "
        "kept in {1}/{2}: give its public key to the relay's operator to add to the allowlist "
        "(`varn serve --allow <pubkey>`):\n    {3}\n  (`varn whoami --pubkey` in {1} prints it "
        "again), then run `varn clone {0} {1} --identity {4}` again, which finishes this clone "
        "with that key",
        shown_url(request.url), shown_dir(request.dir), kStoreName,
        codec::hex_encode(workspace.keypair->public_key), cage_control_chars(name))));
  }
  PullOptions options;
  if (request.depth_given) options.bound = {DepthBound::kDepth, request.depth};
  auto pulled =
      steps.calls
          ? pull_changes(workspace, request.url, *host, options, steps.surface_pull, *steps.calls)
          : pull_changes(workspace, request.url, *host, options, steps.surface_pull);
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  // A clone whose versions name objects it never received is not the repository it was served:
  // `verify` would fail in it and its newest files would be missing. Objects burned at the source,
  // whose signed burn request the clone now holds for review, are not counted here: no host will
  // ever serve them again, and the pull's text says so.
  if (pulled->missing > 0) {
    return std::unexpected(cli_error(fmt::format(
        "clone: {} object(s) that the versions {} served name did not arrive, so this clone would "
        "not be whole — clone again once the host holds them",
        pulled->missing, shown_url(request.url))));
  }
  text += pulled->text;

  // The grants are a bonus on a clone that already holds what it was served: their failure is
  // said, and the clone stands.
  auto grants_url = resolve_remote(workspace, RemoteSelector{});
  std::expected<std::string, CliError> grants =
      std::unexpected(cli_error(grants_url ? std::string() : grants_url.error()));
  if (grants_url) grants = collect_grants(workspace, *steps.mailbox, *grants_url, true);
  if (grants) {
    text += *grants;
  } else {
    text += fmt::format(
        "note: sealed grants could not be collected from {} ({}) — the clone is complete; run "
        "`varn pull-grants` to try again\n",
        shown_url(grants_url ? *grants_url : request.url), grants.error().message);
  }

  if (!repo_heads(workspace).empty()) {
    if (auto surfaced = steps.surface_checkout(workspace); !surfaced) {
      return std::unexpected(std::move(surfaced.error()));
    }
  } else {
    text += fmt::format(
        "{} served no changes — either it holds none yet, or its history is not open to this "
        "key. The repo is initialized and `origin` is set, so `varn pull` takes in whatever it is "
        "later granted\n",
        shown_url(request.url));
  }
  // The last step: a run killed before it leaves the mark, and the next run finishes the clone.
  if (auto removed = core::remove_clone_unfinished(workspace.layout); !removed) {
    text += fmt::format(
        "note: the clone is whole, but its mark as unfinished could not be removed ({}) — `varn "
        "clone {} {}` again removes it\n",
        removed.error().message(), shown_url(request.url), shown_dir(request.dir));
  }
  text += fmt::format("cloned {} → {}\n", shown_url(request.url), shown_dir(request.dir));
  text += "run `varn status` to see the working tree\n";
  return text;
}

}  // namespace

std::expected<std::string, CliError> clone_repo(const CloneRequest& request,
                                                const CloneSteps& steps) {
  std::string name;
  if (request.identity) {
    name = *request.identity;
  } else {
    auto configured = default_identity_name();
    if (!configured) return std::unexpected(std::move(configured.error()));
    if (!*configured) return std::unexpected(missing_identity());
    name = std::move(**configured);
  }
  if (auto refused = identity_name_refusal(name)) return std::unexpected(std::move(*refused));

  const CloneTargetBefore before = read_clone_target(request.dir);

  if (request.depth_given && request.depth == 0) {
    return std::unexpected(cli_error(
        "--depth 0 would take no history at all; use `varn init` and `varn remote add` if that is "
        "what you want, or --depth 1 for the tip generation"));
  }
  // `origin` is kept in a plain file anyone reading the store sees, and it travels in backups.
  if (net::url_has_password(request.url)) {
    return std::unexpected(cli_error(fmt::format(
        "clone: {} carries a password, which .varn/config would keep in the clear — relays and "
        "forges know you by your signing key, so give the URL without it; nothing was created",
        shown_url(request.url))));
  }
  // `missing/..` names a directory that stands once `missing` is made: the facts read above
  // would call it new, and cleanup would take back what was there before.
  if (climbs_out_of_missing(request.dir)) {
    return std::unexpected(cli_error(fmt::format(
        "clone: {} steps back (`..`) out of a directory that does not exist yet, so where it "
        "ends cannot be told before it is made — give the path without it; nothing was created",
        shown_dir(request.dir))));
  }
  // A file or a dangling link where the directory should be is nobody's clone: creating the
  // store there fails, and no cleanup could tell what to take back.
  if (before.dir_existed && !is_directory_through_links(request.dir)) {
    return std::unexpected(cli_error(fmt::format(
        "clone: {} exists and is not a directory — nothing was created; give a directory, or a "
        "path where nothing stands yet",
        shown_dir(request.dir))));
  }

  // A store an interrupted clone left is taken up again when the same clone is asked for, and
  // only once the run that made it has ended: a clone holds its store's run lock from the moment
  // its mark goes down, so a clone still running is never taken for one cut short.
  std::optional<std::string> unfinished;
  std::optional<TreeRunLock> resume_lock;
  if (before.store_existed) {
    auto held = TreeRunLock::take(
        request.dir / kStoreName,
        fmt::format("clone: another varn run is still working in {} — a clone there is resumed "
                    "only once the run that started it has ended; nothing was changed",
                    shown_dir(request.dir)));
    if (!held) return std::unexpected(std::move(held.error()));
    resume_lock.emplace(std::move(*held));
    auto marked = core::load_clone_unfinished(core::StoreLayout::primary(request.dir / kStoreName));
    if (!marked) {
      return std::unexpected(cli_error(
          fmt::format("clone: {} — it cannot tell which clone to finish; nothing was changed",
                      codec::codec_error_display(marked.error()))));
    }
    unfinished = std::move(*marked);
  }
  if (unfinished && !unfinished->empty() && !same_clone_url(*unfinished, request.url)) {
    return std::unexpected(cli_error(fmt::format(
        "clone: {0} holds a clone of {1} that did not finish — `varn clone {1} {0}` finishes it; "
        "to clone {2} there instead, remove {0} first. Nothing was changed",
        shown_dir(request.dir), shown_url(*unfinished), shown_url(request.url))));
  }

  // The run goes on with the URL the unfinished clone recorded, which `origin` already names.
  CloneRequest taken = request;
  if (unfinished && !unfinished->empty()) taken.url = *unfinished;
  bool store_made = false;
  bool kept_for_retry = false;
  auto cloned =
      clone_steps(taken, steps, name, before, unfinished.has_value(), store_made, kept_for_retry);
  if (cloned || kept_for_retry) return cloned;
  // Without a store of its own this run made nothing worth taking back but empty directories:
  // another clone may have put its store where this one meant to, and that one stays.
  const std::string cleanup = store_made || before.store_existed
                                  ? clean_up_clone(request.dir, before)
                                  : clean_up_without_store(request.dir, before);
  std::string message = fmt::format("{}\n  {}", cloned.error().message, cleanup);
  if (unfinished) {
    message += fmt::format("\n  the clone is still unfinished: `varn clone {} {}` again resumes it",
                           shown_url(request.url), shown_dir(request.dir));
  } else if (before.store_existed) {
    // A store that carries no mark is no clone of this build's that was cut short: whether it
    // holds anything of the user's only the user knows.
    message += fmt::format(
        "\n  no clone left it unfinished (a clone cut short says so, and the same clone run again "
        "finishes it): clone into another directory, or remove {0} to clone here (only {0}/{1}, "
        "if {0} held files of yours)",
        shown_dir(request.dir), kStoreName);
  }
  return std::unexpected(cli_error(std::move(message), cloned.error().code));
}

}  // namespace varn::work
