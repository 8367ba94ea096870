// `varn init [--identity <name>]`: makes the current directory a repository: the store with its
// identity name, an Ed25519 keypair (under a custody passphrase when one is given), an empty
// graph and a first position whose pending handle is minted at once.

#include <fcntl.h>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-cli/verbs/init_store.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/crash_point.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/graph_index.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-identity/custody.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/passphrase.hpp"
#include "varn-identity/peers.hpp"
#include "varn-identity/terminal.hpp"
#include "varn-identity/unlock_session.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/machine_id.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/sync/clone.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace fs = std::filesystem;

namespace {

// A new repository's store is assembled as `.varn` inside a folder of this shape beside it and
// takes its name only once it holds the identity, the key pair and the position: an init killed
// part-way leaves no half-made `.varn` that would refuse the next init and open as a repository
// without a key. The walk never enters a `.varn`, so the key in a folder left behind is never
// captured.
constexpr std::string_view kAssemblyName = ".varn";

bool is_assembly_folder_name(std::string_view name) {
  return name.starts_with("." + std::string(kAssemblyName) + ".") &&
         core::is_tree_staging_name(name);
}

// The files init writes into the store it assembles before the store takes its name: those of
// the empty engine (with the graph file's index) and the first position, the key pair, the store
// lock's two and, for a clone, its mark as unfinished. With them it makes only the `objects`
// folder, which stays empty.
bool is_assembled_file_name(std::string_view name) {
  using core::EntryKind;
  static constexpr EntryKind kWritten[] = {
      EntryKind::kIdentity,        EntryKind::kManifest,     EntryKind::kKeyring,
      EntryKind::kEscrow,          EntryKind::kGraph,        EntryKind::kDeposits,
      EntryKind::kPurges,          EntryKind::kAttestations, EntryKind::kBurn,
      EntryKind::kHeads,           EntryKind::kConflicts,    EntryKind::kResolved,
      EntryKind::kNextChange,      EntryKind::kId,           EntryKind::kIdPub,
      EntryKind::kCloneUnfinished,
  };
  if (name == core::kStoreLockName || name == core::kStoreLockGuardName ||
      name == core::kGraphIndexName) {
    return true;
  }
  return std::ranges::any_of(
      kWritten, [name](EntryKind kind) { return core::entry_spec(kind).name == name; });
}

// Whether an entry of the assembled store is one a killed init of process `pid` may have left
// there: a regular file init writes, or the staging file of one under that process's id.
bool is_assembled_file(std::string_view name, std::string_view pid) {
  if (is_assembled_file_name(name)) return true;
  for (const std::string_view mark : {std::string_view(".tmp"), std::string_view(".varn-tmp")}) {
    const std::optional<core::StagingNameFields> staged = core::parse_staging_name(name, mark);
    if (staged && staged->pid == pid && is_assembled_file_name(staged->target)) return true;
  }
  return false;
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

// Whether the folder holds only what init of process `pid` writes there, each of its kind: at
// most the store it was assembling, holding at most the files above and an empty `objects`. A
// store ever used holds more (the operation log is written only once the store has its name,
// objects once something is recorded), and anything else there was put by someone else.
bool holds_only_an_assembled_store(const fs::path& folder, std::string_view pid) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != kAssemblyName || !is_real_directory(it->path())) return false;
  }
  if (ec) return false;
  const fs::path store = folder / kAssemblyName;
  if (!is_real_directory(store)) return true;
  for (it = fs::directory_iterator(store, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    const fs::file_status kind = fs::symlink_status(it->path(), kind_ec);
    if (kind_ec) return false;
    if (name == core::entry_spec(core::EntryKind::kObjects).name) {
      std::error_code empty_ec;
      if (!fs::is_directory(kind) || !fs::is_empty(it->path(), empty_ec) || empty_ec) {
        return false;
      }
    } else if (!fs::is_regular_file(kind) || !is_assembled_file(name, pid)) {
      return false;
    }
  }
  return !ec;
}

// Removes what inits killed before their store took its name left at the root: real folders of
// the assembly shape whose process is gone and that hold nothing but what such an init writes. One
// carrying this process's own id is left: its owner reads as running, and it is not this init's.
void sweep_abandoned_assemblies(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_assembly_folder_name(name) || !core::tree_staging_owner_gone(name)) continue;
    if (!is_real_directory(it->path())) continue;
    const std::optional<core::StagingNameFields> parts = core::parse_tree_staging_name(name);
    if (!parts || !holds_only_an_assembled_store(it->path(), parts->pid)) continue;
    crash_point("init: remove abandoned assembly", it->path().c_str());
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

// How many fresh names the assembly folder is tried under before init gives up.
constexpr int kAssemblyAttempts = 100;

// Makes the folder the store is assembled in under a name nothing stands at: whatever already
// has a name of that shape (a link, a folder someone put there) is never entered, changed or
// reused; the next counter value is tried instead. The folder is private from its creation.
std::expected<fs::path, CliError> make_assembly_folder(const fs::path& root) {
  for (int attempt = 0; attempt < kAssemblyAttempts; ++attempt) {
    const fs::path folder =
        root / core::tree_staging_name(kAssemblyName, core::take_staging_counter());
    const std::error_code made =
        core::make_private_directory(folder, core::ExistingDirectory::kRefuse);
    if (made == std::errc::file_exists) continue;
    if (made) {
      return std::unexpected(
          cli_error(fmt::format("create {}: {}", folder.string(), made.message())));
    }
    return folder;
  }
  return std::unexpected(cli_error(fmt::format(
      "create the store in {}: the {} names `..varn.{}.<n>.varn-tmp` it tried there are all "
      "taken — move those entries aside and run `varn init` again",
      root.string(), kAssemblyAttempts, ::getpid())));
}

#if defined(VARN_CRASH_POINTS)
InitMoment g_race_moment = InitMoment::kBeforeRename;
std::function<void()> g_race_hook;

void run_race_hook(InitMoment moment) {
  if (g_race_hook && g_race_moment == moment) std::exchange(g_race_hook, nullptr)();
}
#else
void run_race_hook(InitMoment) {}
#endif

}  // namespace

#if defined(VARN_CRASH_POINTS)
void race_init_for_testing(InitMoment moment, std::function<void()> hook) {
  g_race_moment = moment;
  g_race_hook = std::move(hook);
}
#endif

namespace {

std::expected<std::string, CliError> create_repo_store(const fs::path& root,
                                                       const std::string& name,
                                                       const identity::SecretText* passphrase,
                                                       bool from_prompt,
                                                       const work::StoreReady& ready) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return std::unexpected(cli_error(fmt::format("create {}: {}", root.string(), ec.message())));
  }
  const fs::path marker = root / ".varn";
  if (auto refused = existing_store_refusal(root, marker)) {
    return std::unexpected(cli_error(std::move(*refused)));
  }
  sweep_abandoned_assemblies(root);
  run_race_hook(InitMoment::kAfterSweep);
  // A `.varn` that already holds files of its own (none of them a store entry) is filled where
  // it stands: a store taking its name could not replace it.
  std::error_code marker_ec;
  const fs::file_status marker_status = fs::symlink_status(marker, marker_ec);
  const bool in_place = fs::exists(marker_status) &&
                        !(fs::is_directory(marker_status) && fs::is_empty(marker, marker_ec));
  // Another init here may have given its store the name while the sweep ran: that `.varn` is
  // whole, and filling it where it stands would write a second key over the one it showed.
  if (auto refused = in_place ? existing_store_refusal(root, marker) : std::nullopt) {
    return std::unexpected(cli_error(std::move(*refused)));
  }
  fs::path assembly;
  fs::path store_dir = marker;
  if (!in_place) {
    auto folder = make_assembly_folder(root);
    if (!folder) return std::unexpected(std::move(folder.error()));
    assembly = std::move(*folder);
    store_dir = assembly / kAssemblyName;
  }
  // A refusal before the store takes its name removes the folder it was assembled in, key and
  // all: nothing outside it names that store, and a key left lying there would wait for the next
  // init here to sweep it. A process killed part-way leaves it to that sweep. The pending handle
  // is minted with the store, so the store appears with its first position.
  struct AssemblyCleanup {
    const fs::path& folder;
    bool kept = false;
    ~AssemblyCleanup() {
      if (kept || folder.empty()) return;
      std::error_code removed;
      fs::remove_all(folder, removed);
    }
  } cleanup{assembly};
  auto store = assemble_store(root, store_dir, name, WorkingSlot::next(codec::mint_change_id()));
  if (!store) return std::unexpected(cli_error(std::move(store.error())));

  const codec::IdentityKeypair keypair = identity::generate_keypair();
  const std::string comment = identity::key_comment(name);
  if (passphrase) {
    if (auto saved =
            identity::save_keypair_encrypted(keypair, store_dir, passphrase->view(), comment);
        !saved) {
      return std::unexpected(cli_error(identity::identity_error_display(saved.error())));
    }
    // The key maps were written before the key existed. They are sealed to it before the store
    // takes its name: a store under a passphrase never shows them plain, even to an init killed
    // just after the rename, which a second init could not finish since the store is then there.
    core::StoreLayout layout = core::StoreLayout::primary(store_dir);
    core::set_custody_state(layout, core::unlocked_custody(keypair));
    if (auto sealed = core::seal_custody_files(layout); !sealed) {
      return std::unexpected(cli_error(codec::codec_error_display(sealed.error())));
    }
    if (from_prompt) {
      if (auto kept = identity::write_unlock_session(session_host(), store_dir, keypair); !kept) {
        return std::unexpected(
            cli_error(fmt::format("cannot keep an unlock session: {}", kept.error())));
      }
    }
  } else if (auto saved = identity::save_keypair_plain(keypair, store_dir, comment); !saved) {
    return std::unexpected(cli_error(identity::identity_error_display(saved.error())));
  }

  auto public_line = read_id_pub_line(store_dir);
  if (!public_line) return std::unexpected(std::move(public_line.error()));
  if (ready) {
    if (auto done = ready(store_dir); !done) return std::unexpected(std::move(done.error()));
  }

  if (!assembly.empty()) {
    run_race_hook(InitMoment::kBeforeRename);
    // The store takes its name whole; the folder it was assembled in goes after it.
    if (auto renamed = core::rename_with_retry(store_dir, marker); !renamed) {
      // Most often another init here was quicker, and `.varn` is its repository now. This store
      // never took its name and its key was never shown to anyone: it goes, folder and all,
      // rather than wait for a later init to sweep a key that nothing uses.
      std::error_code removed;
      fs::remove_all(assembly, removed);
      if (auto refused = existing_store_refusal(root, marker)) {
        return std::unexpected(cli_error(std::move(*refused)));
      }
      return std::unexpected(
          cli_error(fmt::format("create {}: {}", marker.string(), renamed.error().message())));
    }
    cleanup.kept = true;
    core::sync_directory(root);
    crash_point("init: remove assembly folder", assembly.c_str());
    std::error_code removed;
    fs::remove(assembly, removed);
  }

  // The handle is opened afresh, with `VARN_PASSPHRASE` or the session just kept opening custody.
  auto workspace = open_workspace(root, core::read_verb_clock(), true, true);
  if (!workspace) return std::unexpected(cli_error(std::move(workspace.error())));
  if (workspace->working_slot.kind == WorkingSlot::Kind::kNone) {
    workspace->working_slot = WorkingSlot::next(codec::mint_change_id());
    if (auto persisted = persist_position(*workspace); !persisted) {
      return std::unexpected(persisted.error());
    }
  }
  record_workspace_op(*workspace, "init", "initialized repo", false);

  // The name may come from the global configuration, written by anyone: caged like every name.
  const std::string shown = cage_control_chars(name);
  std::string text =
      fmt::format("initialized empty varn repo at {}, identity = {}\n", root.string(), shown);
  text += fmt::format("public key: {}\n", cage_control_chars(*public_line));
  if (passphrase) {
    text +=
        "custody: passphrase set — .varn/id is encrypted and the keyring seals at rest (ADR "
        "0068)\n";
    text += from_prompt
                ? "  unlocked on this machine until `varn lock`\n"
                : "  passphrase taken from VARN_PASSPHRASE (no session kept; `varn unlock` starts "
                  "one)\n";
    text += "  ⚠ no recovery without the passphrase (or a `varn id export` backup)\n";
  }
  text += "tip: share your public key with peers via `varn whoami`\n";
  text +=
      "tip: `varn id phrase` shows this key as 24 words (a terminal only) — back the key up with "
      "`varn id export <file>`, which is the copy that survives losing this repo\n";
  text += fmt::format(
      "tip: declare per-file privacy in .varnattributes, e.g. `.env restricted={}`\n", shown);
  text += "\nquickstart — paste this into a .varnattributes file to control visibility:\n\n";
  // The first rule that matches decides: the embargo comes before `*.md`, which would otherwise
  // take RELEASE.md and leave it internal.
  text += fmt::format(
      "# .varnattributes — control per-path visibility\n# internal    — anyone with repo access "
      "can read\n# restricted  — only named identities\n# embargoed   — sealed until unix "
      "timestamp\n\nRELEASE.md    embargoed=1800000000\n*.md          internal\n.env          "
      "restricted={}\n",
      shown);
  return text;
}

}  // namespace

VerbResult run_init(const VerbArgs& args) {
  auto identity_flag = args.checked_flag_value("--identity");
  if (!identity_flag) return std::unexpected(std::move(identity_flag.error()));

  if (auto found = find_repo_root("."); found && found->found_from) {
    return std::unexpected(cli_error(fmt::format(
        "already inside the varn repo at {} (you are in {}) — `varn init` here would nest a "
        "second, unrelated repo under a different keypair carrying the same label\n  every verb "
        "runs from a subdirectory now: just run the one you wanted\n  really want a separate "
        "repo here? make it somewhere outside this one, or clone it with `varn clone <url> "
        "<dir>`",
        display_path(found->root), found->found_from->string())));
  }

  std::optional<std::string> name = *identity_flag;
  if (!name) {
    auto configured = default_identity_name();
    if (!configured) return std::unexpected(std::move(configured.error()));
    name = std::move(*configured);
  }
  if (!name) {
    return std::unexpected(cli_error(
        "init needs an identity — run:\n    varn init --identity <name>\n  <name> labels a "
        "signing keypair `init` mints, and custody, allowlists and forge namespaces are keyed by "
        "that key rather than its label — so varn will not choose one for you\n  one name "
        "across every repo on this machine? `varn config set identity <name>` once, then `varn "
        "init` uses it"));
  }

  // The name goes into `identity` and into the key files' comment, which is one line: checked
  // before anything is created, so a bad name never leaves a half-made store behind.
  switch (identity::peer_name_fault(*name)) {
    case identity::NameFault::kNone:
      break;
    case identity::NameFault::kNotOneLine:
      return std::unexpected(cli_error(
          "init: the identity name must be text on one line and not empty; nothing was created"));
    case identity::NameFault::kMisread:
    case identity::NameFault::kFlag:
      if (name->empty()) {
        return std::unexpected(
            cli_error("init: the identity name must be text on one line and not empty; nothing was "
                      "created"));
      }
      // Peers file this repository's key under its name from the line `whoami` prints; a name
      // `peer add` refuses or reads back as another would make that line useless.
      return std::unexpected(cli_error(fmt::format(
          "init: the identity name '{}' cannot be a peer's name — `varn peer add` and `varn "
          "whoami` refuse or misread a name that holds `=`, begins with `#` or `-`, or begins or "
          "ends with white space; choose another name. Nothing was created",
          cage_echo(*name))));
  }

  auto text = create_new_repo_store(".", *name);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

std::expected<std::string, CliError> create_new_repo_store(const fs::path& root,
                                                           const std::string& name,
                                                           const work::StoreReady& ready) {
  const bool from_env = identity::passphrase_from_env().has_value();
  identity::NewRepoPassphraseSource source;
  source.stdin_is_terminal = identity::terminal::stdin_is_terminal();
  source.stdout_is_terminal = identity::terminal::stdout_is_terminal();
  source.has_machine_token =
      !from_env && source.stdin_is_terminal && source.stdout_is_terminal && machine_id();
  source.read = identity::terminal_prompt_reader();
  auto passphrase = identity::init_custody_passphrase(source);
  if (!passphrase) {
    return std::unexpected(cli_error(identity::identity_error_display(passphrase.error())));
  }
  const identity::SecretText* secret = *passphrase ? &**passphrase : nullptr;
  return create_repo_store(root, name, secret, !from_env, ready);
}

}  // namespace varn::cli::verbs
