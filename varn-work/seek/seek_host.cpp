#include "varn-work/seek/seek_host.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "varn-core/clock.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/settings/remotes.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/sync/grant_collection.hpp"
#include "varn-work/sync/ingest_fetched.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/init_store.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// The process-wide shallow count as it stood when made, put back when it goes: what a seek
// position records of its own shallowness is no note about the repository the user stands in.
class SeekShallowNoteGuard {
 public:
  SeekShallowNoteGuard() : saved_(core::shallow_missing_parents()) {}
  ~SeekShallowNoteGuard() { core::set_shallow_missing_parents(saved_); }
  SeekShallowNoteGuard(const SeekShallowNoteGuard&) = delete;
  SeekShallowNoteGuard& operator=(const SeekShallowNoteGuard&) = delete;

 private:
  std::uint64_t saved_;
};

CliError seek_deferred_refusal(std::string_view url, CliError inner) {
  inner.message = fmt::format(
      "the bodies this question reads are deferred in the cache position for {} and could not be "
      "fetched from it, so nothing was answered (ADR 0093 §4): {}",
      cage_control_chars(seek_shown_url(url)), inner.message);
  return inner;
}

constexpr std::string_view kSeekDeferredAsker = "varn seek";
constexpr std::string_view kSeekHostRemote = "origin";

// Removes everything under `dir` but `kept` and the directories on the way to it. A link is
// removed as a link, never followed; what cannot be removed stays for the store's own refusal.
void clear_position_except(const fs::path& dir, const fs::path& kept) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry == kept) continue;
    std::error_code status_ec;
    const fs::file_status status = fs::symlink_status(entry, status_ec);
    const bool on_the_way =
        std::mismatch(kept.begin(), kept.end(), entry.begin(), entry.end()).second == entry.end();
    if (on_the_way && fs::is_directory(status)) {
      clear_position_except(entry, kept);
      continue;
    }
    std::error_code removed;
    fs::remove_all(entry, removed);
  }
}

// Copies the lender's key file into the position as a new owner-only file, never through a link
// standing at the destination.
std::expected<void, std::string> copy_lent_key(const fs::path& from, const fs::path& to) {
  auto bytes = identity::read_key_file(from);
  if (!bytes) return std::unexpected(bytes.error().text);
  auto made = identity::create_new_file(to, bytes->span(), identity::FileAccess::kOwnerOnly);
  if (!made) return std::unexpected(made.error().text);
  return {};
}

// While an invocation holds a position's marker, an interrupt, quit, hang-up or termination is
// caught, and a thread of the guard's undoes what the invocation holds (the position it is
// making, lent key copy and marker included, or else the marker alone) before the process ends
// by that signal. The undo cannot wait for the invocation's own way out: a host that trickles
// its answer would hold the signal, and the position, for as long as it liked.
class SeekMakeInterruptGuard {
 public:
  struct Undo {
    fs::path base;
    fs::path position;
    fs::path marker;
    bool made_here = false;
  };

  explicit SeekMakeInterruptGuard(std::optional<Undo> undo) : undo_(std::move(undo)) {
    if (!undo_ || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    ::fcntl(wake_[1], F_SETFL, ::fcntl(wake_[1], F_GETFL) | O_NONBLOCK);
    caught_signal() = 0;
    wake_write_fd() = wake_[1];
    struct sigaction remember {};
    remember.sa_handler = [](int signal) {
      if (caught_signal() == 0) caught_signal() = signal;
      const int saved_errno = errno;
      const char byte = 's';
      [[maybe_unused]] const ssize_t ignored = ::write(wake_write_fd(), &byte, 1);
      errno = saved_errno;
    };
    remember.sa_flags = SA_RESTART;
    sigemptyset(&remember.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      saved_[i] = ::sigaction(kSignals[i], nullptr, &old_[i]) == 0;
      // A signal the program was started ignoring stays ignored.
      if (saved_[i] && old_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &remember, nullptr);
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~SeekMakeInterruptGuard() {
    if (!watcher_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const char byte = 'q';
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    watcher_.join();
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (saved_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    }
    wake_write_fd() = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SeekMakeInterruptGuard(const SeekMakeInterruptGuard&) = delete;
  SeekMakeInterruptGuard& operator=(const SeekMakeInterruptGuard&) = delete;

  // The position is whole: a signal from here on takes only the marker with it.
  void disarm() {
    const std::lock_guard lock(mutex_);
    if (undo_) undo_->made_here = false;
  }

 private:
  void watch() {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(wake_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      const std::lock_guard lock(mutex_);
      if (const int signal = caught_signal(); signal != 0) {
        std::error_code ignored;
        if (undo_->made_here) {
          remove_failed_position(undo_->base, undo_->position);
        } else {
          fs::remove(undo_->marker, ignored);
        }
        // Ends the process as the signal would have; the lock is never let go.
        struct sigaction ends {};
        ends.sa_handler = SIG_DFL;
        sigemptyset(&ends.sa_mask);
        ::sigaction(signal, &ends, nullptr);
        std::raise(signal);
        std::_Exit(128 + signal);
      }
      if (stopping_ || n <= 0) return;
    }
  }

  static volatile std::sig_atomic_t& caught_signal() {
    static volatile std::sig_atomic_t signal = 0;
    return signal;
  }
  static volatile std::sig_atomic_t& wake_write_fd() {
    static volatile std::sig_atomic_t fd = -1;
    return fd;
  }
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGQUIT, SIGHUP, SIGTERM};

  std::optional<Undo> undo_;
  int wake_[2] = {-1, -1};
  std::array<struct sigaction, kSignals.size()> old_{};
  std::array<bool, kSignals.size()> saved_{};
  std::mutex mutex_;
  bool stopping_ = false;
  std::thread watcher_;
};

// The lender's root as its messages name it: absolute, however it was found.
std::string lender_root_text(const Workspace& lender) {
  const auto root = canonical_start_dir(lender.root);
  return display_path(root ? *root : lender.root);
}

// The host's kind by its /info answer; a host that does not answer is read as an open relay,
// whose own answers say what it makes of unsigned requests.
RefreshRecord::Kind probe_host_kind(std::string_view url) {
  auto info = net::client_info_within(url, kSeekInfoDeadline);
  if (!info) return RefreshRecord::Kind::kRelay;
  if (info->forge) return RefreshRecord::Kind::kForge;
  if (info->authenticated_reads) return RefreshRecord::Kind::kRelaySignedReads;
  return RefreshRecord::Kind::kRelay;
}

}  // namespace

std::expected<OpenedHostPosition, CliError> prepare_host_position(const fs::path& home,
                                                                  std::string_view url,
                                                                  const Workspace& lender,
                                                                  std::uint64_t fresh_window) {
  const std::string shown = cage_control_chars(seek_shown_url(url));
  if (lender.custody_lock) {
    return std::unexpected(cli_error(
        fmt::format("{}'s identity is passphrase-sealed and not unlocked, so it cannot be lent to "
                    "a cache position; run `varn unlock` there first",
                    lender_root_text(lender))));
  }
  if (!lender.keypair) {
    return std::unexpected(cli_error("no identity keypair — run `varn keygen` to generate one"));
  }
  const SeekShallowNoteGuard shallow_note;

  auto position = cache_position_path(home / kSeekVarnLeaf, url, kSeekVarnLeaf);
  if (!position) return std::unexpected(std::move(position.error()));
  if (auto unlinked = refuse_linked_position(home / kSeekVarnLeaf, *position); !unlinked)
    return std::unexpected(std::move(unlinked.error()));
  const fs::path store = *position / ".varn";
  const fs::path record_path = store / kSeekRefreshRecordName;
  const fs::path marker = store / kSeekRefreshingMarkerName;
  const std::uint64_t now = core::now_secs();

  auto taken = take_refreshing_marker(marker, now);
  if (!taken) {
    return std::unexpected(position_unmarked_error(url, *position, taken.error()));
  }
  RefreshingMarkerHold hold;
  if (*taken == MarkerTake::kTaken) hold = RefreshingMarkerHold(marker);
  // A store stands from its first step, long before its key copy and first refresh: only its
  // record says a position is whole, so one without it is still being made (or was left half
  // made by a killed invocation) and is never read.
  const bool made_before =
      has_host_position(home, url) && read_refresh_record(record_path).has_value();
  if (*taken == MarkerTake::kBusy && !made_before) {
    return std::unexpected(position_being_made_error(url, *position));
  }

  // From here on a failure, or a signal that ends the process, leaves no half-made position
  // (nor the lent key copy in it) to answer a later question.
  const bool made_here = *taken == MarkerTake::kTaken && !made_before;
  struct RemoveUnlessKept {
    const fs::path base;
    const fs::path& position;
    bool armed;
    ~RemoveUnlessKept() {
      if (armed) remove_failed_position(base, position);
    }
  } remove_if{home / kSeekVarnLeaf, *position, made_here};
  SeekMakeInterruptGuard interrupts(hold.held()
                                        ? std::optional<SeekMakeInterruptGuard::Undo>(
                                              {home / kSeekVarnLeaf, *position, marker, made_here})
                                        : std::nullopt);

  if (made_here) {
    clear_position_except(*position, marker);
    auto made = init_store_at(*position, lender.identity_name);
    if (!made) return std::unexpected(cli_error(std::move(made.error())));
    const core::StoreLayout layout = core::StoreLayout::primary(store);
    for (const auto& [from, to] :
         {std::pair{core::id_path(lender.layout), core::id_path(layout)},
          std::pair{core::id_pub_path(lender.layout), core::id_pub_path(layout)}}) {
      if (auto copied = copy_lent_key(from, to); !copied) {
        return std::unexpected(cli_error(fmt::format("copying {}'s identity into the cache: {}",
                                                     lender_root_text(lender), copied.error())));
      }
    }
  }

  const core::StoreLayout layout = core::StoreLayout::primary(store);
  if (!core::load_deferred_bodies(layout)) {
    if (auto saved = core::save_deferred_bodies(layout, kSeekHostRemote, kSeekDeferredAsker);
        !saved) {
      return std::unexpected(cli_error(fmt::format(
          "recording the cache position's deferred bodies: {}", saved.error().message())));
    }
  }
  std::string_view failure_code = "error";
  auto opened = open_workspace(*position, core::read_verb_clock(), true, true, false, &failure_code,
                               BodyDeclaration::kFetchesEachBody);
  if (!opened) return std::unexpected(cli_error(std::move(opened.error()), failure_code));
  OpenedHostPosition result{std::move(*opened), HostPosition{}};
  Workspace& workspace = result.workspace;
  HostPosition& host = result.host;
  host.target = std::string(url);

  if (made_here) {
    if (auto added = add_remote(load_remote_config(workspace), std::string(kSeekHostRemote),
                                std::string(url));
        !added) {
      return std::unexpected(cli_error(std::move(added.error())));
    }
  } else if (const auto record = read_refresh_record(record_path);
             record && record->kind != RefreshRecord::Kind::kGit && fresh_window != 0 &&
             record->time <= now && now - record->time <= fresh_window) {
    host.freshness = Freshness::from_cache(now - record->time, record->time);
    host.kind = record->kind;
    return result;
  }

  host.kind = probe_host_kind(url);
  const SyncHost sync = host_position_sync_host(host, workspace);
  if (auto fetched = seek_fetch_position(workspace, sync, DepthBound::kDepth, 1); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  if (auto grants = collect_grants(workspace, sync_mailbox_client(), url, false); !grants) {
    write_stderr_line(fmt::format(
        "note: sealed grants could not be collected from {} ({}) — paths they would open read as "
        "sealed here",
        shown, grants.error().message));
  }
  if (auto written = write_refresh_record(record_path, RefreshRecord{now, host.kind}); !written) {
    return std::unexpected(std::move(written.error()));
  }
  host.freshness = fresh_window != 0 ? Freshness::refreshed_at(now) : Freshness::no_cache();
  interrupts.disarm();
  remove_if.armed = false;
  return result;
}

SyncHost host_position_sync_host(const HostPosition& host, const Workspace& position) {
  SyncHost sync;
  sync.url = host.target;
  switch (host.kind) {
    case RefreshRecord::Kind::kForge:
      sync.forge_signer = position.keypair.get();
      break;
    case RefreshRecord::Kind::kRelaySignedReads:
      sync.read_signer = position.keypair.get();
      break;
    case RefreshRecord::Kind::kRelay:
    case RefreshRecord::Kind::kGit:
      break;
  }
  return sync;
}

std::expected<void, CliError> fetch_deferred_bodies(const HostPosition& host, Workspace& position,
                                                    std::span<const codec::Oid> addresses) {
  return fetch_deferred_bodies(host, position, addresses, relay_fetch_calls());
}

std::expected<void, CliError> fetch_deferred_bodies(const HostPosition& host, Workspace& position,
                                                    std::span<const codec::Oid> addresses,
                                                    const FetchCalls& calls) {
  position.engine.check_objects();
  const std::vector<bool> held = position.engine.objects().holds_each(addresses);
  std::vector<codec::Oid> wanted;
  std::set<codec::Oid> seen;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!held[i] && seen.insert(addresses[i]).second) wanted.push_back(addresses[i]);
  }
  if (wanted.empty()) return {};

  const std::vector<codec::Oid> heads = repo_heads(position);
  const std::vector<codec::Oid> haves = core::ancestor_set(position.engine, heads);
  const SyncHost sync = host_position_sync_host(host, position);
  const SeekShallowNoteGuard shallow_note;
  for (std::size_t start = 0; start < wanted.size(); start += kDeferredBodiesPerFetch) {
    const std::size_t count = std::min(kDeferredBodiesPerFetch, wanted.size() - start);
    const std::span<const codec::Oid> batch(wanted.data() + start, count);
    auto answer = calls.fetch(sync, haves, batch, 0);
    if (!answer) return std::unexpected(seek_deferred_refusal(host.target, answer.error()));
    auto ingested = ingest_answer(position, *answer, DepthBound{}, {}, HostAnswer{batch});
    if (!ingested) {
      return std::unexpected(seek_deferred_refusal(host.target, std::move(ingested.error())));
    }
  }
  return {};
}

}  // namespace varn::work
