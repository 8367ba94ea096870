#include "varn-work/sync/push.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/sync/attestation_delivery.hpp"
#include "varn-core/sync/batches.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-core/sync/push_payload.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/format_check.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/policy/gates.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/sync/forge_push.hpp"
#include "varn-work/sync/push_deposits.hpp"
#include "varn-work/sync/sync_services.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// The URL with every percent-escape decoded, for telling its shape only: a server decodes
// `%6b` to `k` before it routes, so a forge repository's path may be spelled either way.
std::string percent_decoded(std::string_view url) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && hex(url[i + 1]) >= 0 && hex(url[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(url[i]);
  }
  return out;
}

// The name the user gave the lane, which is how they know it; its id when it has none or the
// registry cannot say.
std::string lane_shown_name(const Workspace& workspace, const std::string& lane_id) {
  const auto lane = core::load_lane_entry(workspace.layout, lane_id);
  if (lane && lane->name && !lane->name->empty()) return *lane->name;
  return lane_id;
}

constexpr std::string_view kUnsignedOnly =
    "nothing to push: your working change has not been signed yet.\nRun `varn new` (or sign the "
    "current change) before pushing.";

// What the host said of itself at /info, as the rest of the road reads it.
struct PushHost {
  std::string url;
  bool forge = false;
  const codec::IdentityKeypair* read_signer = nullptr;
  core::AttestationStance stance = core::AttestationStance::kSend;
  // A forge that takes grants in batches said so.
  bool grant_batch = false;
  // Why /info gave no usable answer, when it did not.
  std::optional<std::string> info_failure;
  // What /info answered instead of a host's description, when it answered at all: no varn relay
  // or forge answers that way, so nothing is sent.
  std::optional<std::string> not_relay;
};

PushHost push_host(const Workspace& workspace, std::string url) {
  PushHost host;
  host.url = std::move(url);
  net::InfoProbe probe = net::probe_info(host.url);
  // A host that does not answer /info is still pushed to, as a relay that reads unsigned: its
  // own answers to the calls below say what it makes of that.
  if (!probe.info) {
    host.stance = core::AttestationStance::kUnknown;
    if (probe.not_relay) {
      host.not_relay = std::move(probe.not_relay);
      host.info_failure = *host.not_relay;
    } else {
      host.info_failure = net::net_error_display(*probe.error);
    }
    return host;
  }
  const net::RelayInfo* info = &*probe.info;
  host.forge = info->forge;
  host.grant_batch = info->forge && info->grant_batch;
  if (!info->forge && info->authenticated_reads) host.read_signer = workspace.keypair.get();
  if (info->forge && !info->late_attestations) host.stance = core::AttestationStance::kWithhold;
  return host;
}

// The host's declared heads, or the failed call's text.
std::expected<std::vector<codec::Oid>, std::string> push_declared_heads(const PushHost& host) {
  net::HavesOutcome outcome = net::client_haves(host.url, host.read_signer);
  if (auto* unreached = std::get_if<net::PostUnreachable>(&outcome)) {
    return std::unexpected(std::move(unreached->text));
  }
  if (auto* failed = std::get_if<net::PostFailed>(&outcome)) {
    return std::unexpected(std::move(failed->text));
  }
  return std::move(std::get<std::vector<codec::Oid>>(outcome));
}

// A bundle that carries nothing at all is not worth a request: a push with nothing new sends no
// batch. One carrying only purge records still goes, so that a burn reaches the host.
bool carries_nothing(const core::BuiltBundle& bundle) {
  return bundle.objects == 0 && bundle.keys == 0 && bundle.versions.empty() &&
         bundle.attestations.empty() && bundle.purges == 0;
}

// The bundles of a push to a relay, built on a worker thread while the batches before them are
// in flight: a long history's upload then costs its round trips or its building, not both. The
// worker stays at most kAhead bundles ahead of the one being taken, so memory holds a few
// bundles whatever the history's length. Until the feed stops, the worker is the only one that
// touches the engine; the sending thread only talks to the host.
class BatchFeed {
 public:
  static constexpr std::size_t kAhead = 2;

  BatchFeed(const core::Engine& engine, std::span<const codec::Oid> have,
            std::span<const codec::Oid> wanted, std::span<const codec::Attestation> supplied) {
    try {
      worker_ = std::jthread(
          [this, &engine, have, wanted, supplied] { build(engine, have, wanted, supplied); });
    } catch (const std::system_error& e) {
      invariant_broken(std::string("could not start the push's bundle builder thread: ") +
                       e.what());
    }
  }
  BatchFeed(const BatchFeed&) = delete;
  BatchFeed& operator=(const BatchFeed&) = delete;
  ~BatchFeed() { stop(); }

  // The next bundle in the order the builder made them; none once it made the last. A failed
  // build answers its error after the bundles it made before failing.
  codec::CodecResult<std::optional<core::BuiltBundle>> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (failure_) return std::unexpected(*failure_);
      return std::nullopt;
    }
    core::BuiltBundle bundle = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return bundle;
  }

  // Ends the build where it stands and waits for the worker: the engine is the caller's again.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void build(const core::Engine& engine, std::span<const codec::Oid> have,
             std::span<const codec::Oid> wanted, std::span<const codec::Attestation> supplied) {
    auto built = core::build_described_bundles_for_heads_each(
        engine, have, wanted, core::kBatchObjectCount, core::kBatchByteLimit, supplied,
        [this](core::BuiltBundle bundle) {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopped_ || ready_.size() < kAhead; });
          if (stopped_) return false;
          ready_.push_back(std::move(bundle));
          changed_.notify_all();
          return true;
        });
    {
      const std::lock_guard lock(mutex_);
      if (!built) failure_ = std::move(built.error());
      done_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<core::BuiltBundle> ready_;
  bool done_ = false;
  bool stopped_ = false;
  std::optional<codec::CodecError> failure_;
  std::jthread worker_;
};

std::expected<void, CliError> push_shallow_check(const Workspace& workspace, const PushHost& host) {
  const std::set<codec::Oid> boundary = workspace.engine.graph_absent_parents();
  if (boundary.empty()) return {};
  const std::string url = cage_control_chars(host.url);
  const std::string_view kind = host.forge ? "forge" : "relay";
  std::expected<std::vector<codec::Oid>, std::string> declared;
  if (host.forge) {
    // A forge says what it holds through its signed tip.
    auto tip = net::client_ref(host.url, *workspace.keypair);
    if (tip) {
      declared = std::move(tip->heads);
    } else {
      declared = std::unexpected(std::move(tip.error()));
    }
  } else {
    declared = push_declared_heads(host);
  }
  if (!declared) {
    return std::unexpected(
        cli_error(shallow_unasked_refusal(boundary.size(), kind, url, declared.error()), "error"));
  }
  const std::vector<codec::Oid> left =
      shallow_parents_unreached(workspace.engine, boundary, *declared);
  if (left.empty()) return {};
  const bool holds_all = std::ranges::all_of(*declared, [&](const codec::Oid& head) {
    return core::graph_contains(workspace.engine, head);
  });
  return std::unexpected(
      cli_error(shallow_unreached_refusal(left.size(), kind, url, holds_all), "error"));
}

void write_out(std::string_view text) {
  (void)write_stdout_text(text);
}
void write_err(std::string_view text) {
  if (!text.empty())
    (void)write_stderr_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Every push is a barrier: what it published stays published, so undo must not step back across
// it, and burn counts the host as one that saw the content. The push went through, so it
// succeeds even when the log cannot take it; the line below says what that costs.
void record_push(const Workspace& workspace, const std::string& url) {
  if (!record_workspace_op_said(workspace, "push", "push → " + net::url_for_display(url), true)) {
    write_stderr_line(fmt::format(
        "  `varn undo` will not stop at this push, and `varn burn` will not count {} as a "
        "disclosure",
        cage_control_chars(net::url_for_display(url))));
  }
}

// The keys the host is owed once the objects are up, delivered in batches when it takes them.
std::expected<void, CliError> push_deposits(Workspace& workspace, const PushHost& host) {
  GrantHost grant_host{host.url, host.forge ? workspace.keypair : nullptr, host.grant_batch};
  return deposit_after_push(workspace, grant_host);
}

// The versions a push to a relay carries that no other of them names as a parent: the relay
// holds the push once the heads it declares reach every one of them.
std::vector<codec::Oid> carried_heads(const core::Engine& engine,
                                      std::span<const codec::Oid> have) {
  const core::HaveClosure closure(engine, have);
  std::vector<const core::ChangeNode*> carried;
  std::set<codec::Oid> named;
  for (const core::ChangeNode* node : core::versions_outside(engine, closure.reached())) {
    if (!core::is_sendable(*node)) continue;
    carried.push_back(node);
    named.insert(node->parents.begin(), node->parents.end());
  }
  std::vector<codec::Oid> heads;
  for (const core::ChangeNode* node : carried) {
    if (!named.contains(node->version_id)) heads.push_back(node->version_id);
  }
  return heads;
}

// A 200 from /stow says only that something answered: a host that drops what it is sent, or a
// proxy in its place, answers the same. The push counts once the relay's own heads reach what it
// was sent; until then this repository is the only one known to hold those changes.
std::expected<void, CliError> relay_holds_pushed(const core::Engine& engine, const PushHost& host,
                                                 std::string_view shown_url,
                                                 std::span<const codec::Oid> pushed,
                                                 std::span<const codec::Oid> offered) {
  if (pushed.empty()) return {};
  constexpr std::string_view kKeep =
      "This repository still holds every change: keep it, and push again (`varn status "
      "--unpushed` lists what no host is known to hold).";
  auto declared = push_declared_heads(host);
  if (!declared) {
    return std::unexpected(cli_error(
        fmt::format("the relay at {} answered every batch of this push, then could not say what "
                    "it holds ({}), so nothing shows that it stored the push.\n{}",
                    shown_url, cage_control_chars(declared.error()), kKeep),
        "error"));
  }
  const std::set<codec::Oid> reached = core::ancestor_closure(engine, *declared);
  std::vector<codec::Oid> missing;
  for (const codec::Oid& head : pushed) {
    if (!reached.contains(head)) missing.push_back(head);
  }
  if (missing.empty()) return {};
  const auto unknown = std::ranges::count_if(
      *declared, [&](const codec::Oid& id) { return !core::graph_contains(engine, id); });
  // Heads this position does not hold cannot be walked here: someone built on what the relay
  // holds (a push from behind the relay's line). Then the relay's own word on the objects this
  // push offered decides: wanting none of them, it holds them all. A host that answers nothing
  // a relay would still fails the address list's decoding.
  if (unknown > 0) {
    auto still = net::client_wants(host.url, offered, host.read_signer);
    if (still && still->empty()) return {};
  }
  const std::string elsewhere =
      unknown == 0 ? std::string()
                   : fmt::format(
                         " It declares {} head(s) this position does not hold: when "
                         "someone built on this push there, `varn pull` then `varn push` "
                         "shows it.",
                         unknown);
  return std::unexpected(cli_error(
      fmt::format("the relay at {} answered every batch of this push, yet the heads it declares "
                  "do not reach {} of the {} head(s) it was sent (first {}): it has not shown "
                  "that it stored them.{}\n{}",
                  shown_url, missing.size(), pushed.size(), codec::oid_short_hex(missing.front()),
                  elsewhere, kKeep),
      "error"));
}

}  // namespace

std::string shallow_counted_text(std::size_t count) {
  return fmt::format("{} {} named by changes {} holds {} not held here", count,
                     count == 1 ? "parent" : "parents", "this position", count == 1 ? "is" : "are");
}

std::string shallow_unreached_refusal(std::size_t count, std::string_view kind,
                                      std::string_view url, bool holds_every_declared_head) {
  const std::string advice =
      holds_every_declared_head
          ? std::string("Run `varn fetch --deepen all` to complete this position, then push again")
          : fmt::format(
                "The {0} declares a head this position does not hold, so it may have moved on "
                "since this position was cloned: run `varn pull` from it, then push again. If it "
                "still refuses, this history did not come from that {0} — `varn fetch --deepen "
                "all` completes this position first",
                kind);
  return fmt::format(
      "refusing to push from a shallow position: {0} and not reachable from any head the {1} at "
      "{2} declares, so the {1} cannot be shown to hold the history behind the cut.\nPublishing "
      "anyway would give it a lineage whose oldest change names a parent nobody there has — "
      "silently, and every clone taken from it would be shallow with no host to deepen "
      "from.\n{3}. Nothing was sent.",
      shallow_counted_text(count), kind, url, advice);
}

std::string shallow_unasked_refusal(std::size_t count, std::string_view kind, std::string_view url,
                                    std::string_view error) {
  return fmt::format(
      "refusing to push from a shallow position: {}, and the {} at {} did not declare what it "
      "holds ({}), so nothing can show it holds the history behind the cut.\nPublishing anyway "
      "would leave it a lineage whose oldest change names a parent it does not have, and every "
      "clone taken from it would be shallow with no host to deepen from.\nRun `varn fetch "
      "--deepen all` to complete this position, then push again. Nothing was sent.",
      shallow_counted_text(count), kind, url, error);
}

std::vector<codec::Oid> shallow_parents_unreached(const core::Engine& engine,
                                                  const std::set<codec::Oid>& boundary,
                                                  std::span<const codec::Oid> declared) {
  const std::set<codec::Oid> reached = core::ancestor_closure(engine, declared);
  std::vector<codec::Oid> left;
  for (const codec::Oid& id : boundary) {
    if (!reached.contains(id)) left.push_back(id);
  }
  return left;
}

std::expected<std::string, CliError> push_dry_run(Workspace& workspace) {
  constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
  auto bundles = bundle_for_push(workspace, [](const core::Engine& engine) {
    const std::vector<codec::Oid> held = core::held_objects_beyond_heads(engine, {});
    return core::build_bundle_default(engine, {}, held, kUnbounded, kUnbounded);
  });
  if (!bundles) return std::unexpected(std::move(bundles.error()));
  std::size_t changes = 0;
  std::size_t objects = 0;
  std::uint64_t size = 0;
  for (const codec::Bytes& bundle : *bundles) {
    auto decoded = codec::decode_bundle(bundle);
    if (!decoded) return std::unexpected(cli_error_from_codec(decoded.error()));
    size += bundle.size();
    if (decoded->kind() != codec::BundleKind::Sync) continue;
    changes = std::max(changes, decoded->body.changes.size());
    objects += decoded->body.objects.size();
  }
  if (changes == 0 && objects == 0) {
    if (core::has_unsigned_version(workspace.engine)) return std::string(kUnsignedOnly) + "\n";
    return std::string("nothing to push: no unsent changes or objects.\n");
  }
  return fmt::format(
      "dry run — would push to a relay (no request made):\n  changes:     {}\n  objects:     {}\n"
      "  bundle size: {} bytes\n",
      changes, objects, size);
}

std::expected<void, CliError> push_changes(const Spawner& spawner, Workspace& workspace,
                                           const RemoteSelector& selector, bool skip_gates) {
  auto resolved = resolve_remote(workspace, selector);
  if (!resolved) return std::unexpected(cli_error(std::move(resolved.error())));
  if (!workspace.keypair) {
    return std::unexpected(
        cli_error("no identity keypair — run `varn keygen` to generate one", "error"));
  }

  auto gated =
      run_gate_phase(spawner, gates_file_path(workspace.layout), workspace.root, GatePhase::kPush,
                     skip_gates, [&] { return gate_input_tree(workspace); });
  if (!gated) return std::unexpected(std::move(gated.error()));
  // The push goes on whether or not the log takes the gates' note; only the push's own record
  // says what a missing entry costs.
  if (*gated) record_workspace_op_said(workspace, "gates", **gated, false);

  const PushHost host = push_host(workspace, std::move(*resolved));
  const std::string shown_url = cage_control_chars(net::url_for_display(host.url));
  // Whatever the calls after this one answered, they would be read as a relay's: a host that
  // answers them some other way would be told it is behind, or the user to upgrade varn, about a
  // host that is no varn host at all.
  if (host.not_relay) {
    return std::unexpected(cli_error(
        fmt::format("{} is not a varn relay: it answered /info, but not with a relay's "
                    "description ({}). Nothing was sent — check the remote's URL (`varn remote "
                    "info <name>` shows what answers there)",
                    shown_url, cage_control_chars(*host.not_relay)),
        "error"));
  }
  // Taken for a relay, a host gets the keys of internal content; a forge must never. A URL that
  // names a repository on a forge is a forge's whatever its /info did, so a host there that did
  // not say what it is gets nothing rather than those keys.
  if (host.info_failure &&
      net::split_forge_url(percent_decoded(host.url), "a push names a forge repository")) {
    return std::unexpected(cli_error(
        fmt::format(
            "{} names a repository on a forge (…/k/<owner>/<repo>), and it did not answer a "
            "usable /info ({}): pushed to as a relay, it would be handed the keys of "
            "internal content, which a forge never receives. Nothing was sent; push again "
            "once `varn remote info` reads it",
            shown_url, cage_control_chars(*host.info_failure)),
        "error"));
  }
  // A host that says it is a relay at a URL shaped as a forge repository's, or a forge at one
  // that is not, is not the host the URL names (a proxy may rewrite what /info says): taken at its
  // word as a relay it would be handed the keys of internal content.
  const bool forge_shaped =
      net::split_forge_url(percent_decoded(host.url), "a push names a forge repository")
          .has_value();
  if (!host.info_failure && host.forge != forge_shaped) {
    return std::unexpected(cli_error(
        forge_shaped
            ? fmt::format(
                  "{} names a repository on a forge (…/k/<owner>/<repo>), but its /info says "
                  "it is a relay: pushed to as a relay, it would be handed the keys of "
                  "internal content, which a forge never receives. Nothing was sent; check "
                  "the remote's URL and what answers at it",
                  shown_url)
            : fmt::format("{}'s /info says it is a forge, but the URL names no repository on one "
                          "(…/k/<owner>/<repo>). Nothing was sent; check the remote's URL and what "
                          "answers at it",
                          shown_url),
        "error"));
  }
  if (host.forge && workspace.lane_id) {
    return std::unexpected(cli_error(
        fmt::format("refusing to push lane '{}' to a forge: lanes stay local.\nLand the lane "
                    "first (`varn-first land`), then push from the primary position.\nTo offer "
                    "this work to a repo you do not own, use `varn propose` — it sends the "
                    "changes and not the lane, so no handle travels and nothing enters the repo's "
                    "head set (ADR 0075).",
                    cage_control_chars(lane_shown_name(workspace, *workspace.lane_id))),
        "error"));
  }
  if (auto shallow = push_shallow_check(workspace, host); !shallow) {
    return std::unexpected(std::move(shallow.error()));
  }
  if (!core::has_pushable_content(workspace.engine) &&
      core::has_unsigned_version(workspace.engine)) {
    return std::unexpected(cli_error(std::string(kUnsignedOnly), "error"));
  }
  if (host.forge) {
    auto pushed = push_to_forge(workspace, host.url, host.stance, net::sleep_for_seconds);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    if (auto deposited = push_deposits(workspace, host); !deposited) return deposited;
    record_push(workspace, host.url);
    return {};
  }

  // A relay that cannot say what it holds is offered everything: its /wants still decides what
  // travels.
  std::vector<codec::Oid> declared = push_declared_heads(host).value_or(std::vector<codec::Oid>{});
  const std::vector<codec::Oid> have = core::ancestor_set(workspace.engine, declared);
  const core::ObjectsBeyondHeads beyond = core::objects_beyond_heads(workspace.engine, have);

  auto wanted = net::client_wants(host.url, beyond.held, host.read_signer);
  if (!wanted) return std::unexpected(cli_error(net::net_error_display(wanted.error()), "error"));
  // A relay also asks for what its own versions name and it lacks (the objects of a push cut
  // short): those this store holds travel, each once, and only those are counted as pushed. A
  // host asking for what is not here, or for one address many times, gets no batch for it.
  std::vector<codec::Oid> asked = std::move(*wanted);
  std::ranges::sort(asked);
  asked.erase(std::ranges::unique(asked).begin(), asked.end());
  workspace.engine.check_objects();
  const std::vector<bool> held = workspace.engine.objects().holds_each(asked);
  std::vector<codec::Oid> sending;
  sending.reserve(asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (held[i]) sending.push_back(asked[i]);
  }
  const std::size_t sendable = sending.size();
  const std::vector<codec::Oid> pushed_heads = carried_heads(workspace.engine, have);
  core::LatePick late;
  if (!have.empty()) {
    late = core::pick_late_for_relay(workspace.engine, workspace.layout, have, host.url);
    write_err(late.notes);
  }
  std::optional<std::string> skip_reason;
  std::optional<std::uint64_t> received = 0;
  std::vector<codec::Attestation> carried;
  std::size_t batches = 0;
  {
    BatchFeed feed(workspace.engine, have, sending, late.send);
    // What the builder made, in its order: the attestations are recorded in that order.
    const auto take = [&]() -> std::expected<std::optional<core::BuiltBundle>, CliError> {
      auto next = feed.next();
      if (!next) return std::unexpected(cli_error_from_codec(next.error()));
      if (*next) {
        for (codec::Attestation& attestation : (*next)->attestations) {
          carried.push_back(std::move(attestation));
        }
      }
      return std::move(*next);
    };
    const auto send = [&](const core::BuiltBundle& batch) -> std::expected<void, CliError> {
      auto stowed =
          net::client_stow(net::HostKind::kRelay, host.url, *workspace.keypair, batch.bytes);
      if (!stowed) {
        return std::unexpected(cli_error(net::net_error_display(stowed.error()), "error"));
      }
      ++batches;
      if (!skip_reason) skip_reason = stowed->skip_reason;
      const std::optional<std::uint64_t> bytes = stowed->report.bytes_received;
      if (!received || !bytes || *bytes > std::numeric_limits<std::uint64_t>::max() - *received) {
        received.reset();
      } else {
        *received += *bytes;
      }
      return {};
    };

    auto first = take();
    if (!first) return std::unexpected(std::move(first.error()));
    std::expected<std::optional<core::BuiltBundle>, CliError> second = std::nullopt;
    if (*first) second = take();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*first && !*second && carries_nothing(**first)) first->reset();

    if (!*first) {
      const net::FormatCheck checked = net::check_format_version(host.url);
      if (const auto* refused = std::get_if<net::NetError>(&checked)) {
        return std::unexpected(cli_error(net::net_error_display(*refused), "error"));
      }
      skip_reason = std::get<net::FormatPassed>(checked).skip_reason;
      received.reset();
    }
    // The batch that carries the versions goes last: the relay declares a version the moment it
    // files it, and a reader served a version before the objects it names, still on their way,
    // would be left without them. Every batch before it carries objects only. Each later batch
    // is built while the one before it is in flight, and a refused batch ends the push with
    // those after it unsent.
    if (*second) {
      if (auto sent = send(**second); !sent) return std::unexpected(std::move(sent.error()));
      second->reset();
      for (;;) {
        auto next = take();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        if (auto sent = send(**next); !sent) return std::unexpected(std::move(sent.error()));
      }
    }
    if (*first) {
      if (auto sent = send(**first); !sent) return std::unexpected(std::move(sent.error()));
    }
  }

  if (batches > 0) {
    auto held = relay_holds_pushed(workspace.engine, host, shown_url, pushed_heads, beyond.held);
    if (!held) {
      // The bytes did reach the host: the push is on record for undo and burn all the same.
      record_push(workspace, host.url);
      return held;
    }
  }

  const UploadReport uploaded =
      upload_report(skip_reason, sendable, shown_url, batches, received, false);
  write_err(uploaded.err);
  write_out(uploaded.out);

  write_err(
      core::record_after_push(workspace.layout, host.url, host.stance, carried, std::nullopt));
  const core::LateReport late_report =
      core::report_late_attestations(false, late.send.size(), late.withheld.size());
  write_out(late_report.out);
  write_err(late_report.err);

  if (auto deposited = push_deposits(workspace, host); !deposited) return deposited;
  record_push(workspace, host.url);
  return {};
}

}  // namespace varn::work
