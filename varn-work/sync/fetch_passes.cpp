#include "varn-work/sync/fetch_passes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kLockedWord = "custody is passphrase-locked";
constexpr std::string_view kUnlockHint =
    "set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`)";

// Every version the position's heads reach, the heads included.
std::vector<codec::Oid> current_haves(const Workspace& workspace) {
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  return core::ancestor_set(workspace.engine, heads);
}

// What one fetch's requests declare as held. A host answers with what lies beyond the closure
// of the declared ids it holds, so declaring every version the heads reach, request after
// request, only costs: each head, its ancestors of the newest generations, and further back its
// ancestors at doubling distances along first parents (and the root a chain ends at) let a host
// that holds any of them close over all below, whatever was recorded here and never sent. Once an
// answer carried versions, the host is known to hold them and all they reach, so the newest of
// those join the declaration. A version a host sends again all the same is one apply drops as held.
// The set is worked out again only when the heads or what the host is known to hold changed, so a
// long clone's object passes do not walk the history once each.
class HaveDeclaration {
 public:
  explicit HaveDeclaration(bool assume_nothing) : assume_nothing_(assume_nothing) {}

  // Under assume_nothing the requests declare nothing, unless `declare_anyway` (what a bounded
  // pass took in is declared to the offer and the first batch after it).
  std::vector<codec::Oid> haves(const Workspace& workspace, bool declare_anyway = false) {
    if (assume_nothing_ && !declare_anyway) return {};
    std::vector<codec::Oid> heads = repo_heads(workspace);
    std::ranges::sort(heads);
    if (declared_ && heads == heads_ && known_count_ == known_.size()) return *declared_;
    std::set<codec::Oid> out;
    for (const codec::Oid& head : heads) sample_ancestry(workspace, head, out);
    for (const codec::Oid& id : known_) {
      if (!known_parents_.contains(id)) out.insert(id);
    }
    heads_ = std::move(heads);
    known_count_ = known_.size();
    declared_.emplace(out.begin(), out.end());
    return *declared_;
  }

  // The versions an answer carried: the host holds them and their ancestors.
  void note_carried(const Workspace& workspace, std::span<const codec::Oid> carried) {
    for (const codec::Oid& id : carried) {
      // One a bound left out is not declared: what it reaches is not held here.
      if (!workspace.engine.graph_holds(id) || !known_.insert(id).second) continue;
      for (const codec::Oid& parent : workspace.engine.graph_parents(id)) {
        known_parents_.insert(parent);
      }
    }
  }

 private:
  // The newest generations are declared whole, every parent followed: what was recorded here and
  // never sent, and the merges of the host's versions into it, usually sit right on top of what
  // the host holds, and a gap there would have the host send again what lies between. Further
  // back, first parents at doubling distances keep the declaration short for any history.
  static constexpr std::uint64_t kWholeGenerations = 8;
  static constexpr std::size_t kWholeVersions = 64;

  static void sample_ancestry(const Workspace& workspace, const codec::Oid& head,
                              std::set<codec::Oid>& out) {
    out.insert(head);
    std::vector<codec::Oid> frontier{head};
    std::size_t whole = 1;
    for (std::uint64_t generation = 0; generation < kWholeGenerations; ++generation) {
      std::vector<codec::Oid> next;
      for (const codec::Oid& id : frontier) {
        for (const codec::Oid& parent : workspace.engine.graph_parents(id)) {
          if (whole >= kWholeVersions || !workspace.engine.graph_holds(parent)) continue;
          if (out.insert(parent).second) {
            next.push_back(parent);
            ++whole;
          }
        }
      }
      frontier = std::move(next);
    }
    codec::Oid at = head;
    std::uint64_t distance = 0;
    std::uint64_t next_kept = kWholeGenerations * 2;
    std::set<codec::Oid> seen{head};
    for (;;) {
      const std::vector<codec::Oid> parents = workspace.engine.graph_parents(at);
      // A shallow edge ends the walk: what lies past it is not held here.
      if (parents.empty() || !workspace.engine.graph_holds(parents.front()) ||
          !seen.insert(parents.front()).second) {
        break;
      }
      at = parents.front();
      if (++distance == next_kept) {
        out.insert(at);
        next_kept *= 2;
      }
    }
    out.insert(at);
  }

  bool assume_nothing_;
  std::set<codec::Oid> known_;
  std::set<codec::Oid> known_parents_;
  std::vector<codec::Oid> heads_;
  std::size_t known_count_ = 0;
  std::optional<std::vector<codec::Oid>> declared_;
};

std::set<codec::Oid> head_set(const Workspace& workspace) {
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  return {heads.begin(), heads.end()};
}

CliError net_cli_error(const net::NetError& error) {
  return cli_error(net::net_error_display(error), "error");
}

// Whether the store now holds or has burned at least one of the ids.
bool any_arrived(const Workspace& workspace, std::span<const codec::Oid> ids) {
  workspace.engine.check_objects();
  const std::vector<bool> held = workspace.engine.objects().holds_each(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (held[i] || workspace.engine.burn.contains(ids[i])) return true;
  }
  return false;
}

// Sets aside the missing addresses that a burn request held here targets. A held request is a
// signed word that the bytes were destroyed on purpose, and its sender's host stopped holding
// them: such an absence is no sign of a host that lost data or a push still in flight, which is
// what `missing` is there to catch. The request itself stays held; only the user decides on it.
void set_aside_held_burns(const Workspace& workspace, FetchReport& report) {
  report.burned_at_source.clear();
  if (report.missing.empty()) return;
  std::set<codec::Oid> held;
  for (const core::HeldPurge& request : core::held_purge_requests(workspace.layout)) {
    held.insert(request.record.target);
  }
  if (held.empty()) return;
  std::vector<codec::Oid> unexplained;
  for (const codec::Oid& address : report.missing) {
    (held.contains(address) ? report.burned_at_source : unexplained).push_back(address);
  }
  report.missing = std::move(unexplained);
}

// Answers that bring objects alone are kept in memory and saved a group at a time: saving one
// rewrites the store-wide records (keys, graph, digests) and flushes them, and a long clone has
// hundreds of such answers. A run stopped between two saves holds what the last save wrote,
// which is a position the same fetch takes up again. A failure saves what is staged before it
// is returned, so what earlier passes brought is kept.
constexpr std::size_t kStagedPassesPerSave = 16;
constexpr std::size_t kStagedBytesPerSave = std::size_t{64} << 20;

class StagedPasses {
 public:
  explicit StagedPasses(Workspace& workspace) : workspace_(workspace) {}

  // Notes one ingest: staged ones add up to a save, an ingest that saved itself saved them too.
  std::expected<void, CliError> took(const IngestReport& ingested, std::size_t bytes) {
    if (!ingested.staged) {
      passes_ = 0;
      bytes_ = 0;
      return {};
    }
    ++passes_;
    bytes_ += bytes;
    if (passes_ < kStagedPassesPerSave && bytes_ < kStagedBytesPerSave) return {};
    return save();
  }

  std::expected<void, CliError> save() {
    if (passes_ == 0) return {};
    passes_ = 0;
    bytes_ = 0;
    return persist_staged(workspace_);
  }

  // The error, once what is staged is saved; a failed save is the error that counts then.
  CliError failed(CliError error) {
    if (auto saved = save(); !saved) return std::move(saved.error());
    return error;
  }

 private:
  Workspace& workspace_;
  std::size_t passes_ = 0;
  std::size_t bytes_ = 0;
};

std::size_t count_offered(std::span<const codec::Oid> ids, std::span<const codec::Oid> offered) {
  return static_cast<std::size_t>(std::ranges::count_if(
      ids, [&](const codec::Oid& id) { return std::ranges::binary_search(offered, id); }));
}

// The wanted list in batches. A host's offer is only its word: one that names addresses it never
// sends would otherwise keep the fetch asking, 32 at a time, for as long as the list lasts. So a
// batch holding offered addresses whose answer brings none of its addresses ends the fetch, and
// once the first answer has brought the host's versions, addresses none of them names are no
// longer asked for. What this store's own versions name and lack is no claim of the host's: a
// host may well lack it, and it stays wanted.
std::expected<void, CliError> fetch_wanted(Workspace& workspace, const SyncHost& host,
                                           HaveDeclaration& declaration,
                                           std::vector<codec::Oid> haves,
                                           std::span<const codec::Oid> offered,
                                           std::vector<codec::Oid> wanted, const FetchCalls& calls,
                                           core::MergeReport& verdicts) {
  bool first = true;
  std::size_t start = 0;
  StagedPasses staged(workspace);
  while (start < wanted.size()) {
    if (!first) haves = declaration.haves(workspace);
    const std::size_t count = std::min(kWantsPerFetch, wanted.size() - start);
    const std::span<const codec::Oid> batch(wanted.data() + start, count);
    auto answer = calls.fetch(host, haves, batch, 0);
    if (!answer) return std::unexpected(staged.failed(std::move(answer.error())));
    const std::size_t answer_bytes = answer->size();
    auto ingested = ingest_answer(workspace, *answer, DepthBound{}, {}, HostAnswer{batch, true});
    if (!ingested) return std::unexpected(staged.failed(std::move(ingested.error())));
    if (auto saved = staged.took(*ingested, answer_bytes); !saved) return saved;
    declaration.note_carried(workspace, ingested->carried);
    merge_verdict_rows(verdicts, ingested->verdicts);
    if (count_offered(batch, offered) > 0 && !any_arrived(workspace, batch)) {
      const std::span<const codec::Oid> unsent(wanted.data() + start, wanted.size() - start);
      return std::unexpected(staged.failed(cli_error(
          fmt::format(
              "{} offered {} object(s) it did not send: a fetch of {} of them brought none, "
              "so the fetch stopped here; what earlier passes brought is kept",
              cage_control_chars(host.url), count_offered(unsent, offered),
              count_offered(batch, offered)),
          "error")));
    }
    start += count;
    if (first && start < wanted.size()) {
      const std::vector<codec::Oid> named = core::missing_objects(workspace.engine);
      std::vector<codec::Oid> still;
      std::ranges::set_intersection(
          std::span<const codec::Oid>(wanted.data() + start, wanted.size() - start), named,
          std::back_inserter(still));
      wanted = std::move(still);
      start = 0;
    }
    first = false;
  }
  return staged.save();
}

}  // namespace

FetchCalls relay_fetch_calls() {
  FetchCalls calls;
  calls.offer =
      [](const SyncHost& host,
         std::span<const codec::Oid> haves) -> std::expected<std::vector<codec::Oid>, CliError> {
    // A forge authenticates every read, through its own signed calls.
    auto answered = host.forge_signer != nullptr
                        ? net::client_offer_list(host.url, *host.forge_signer, haves)
                        : net::client_offer(host.url, haves, host.read_signer);
    if (!answered) return std::unexpected(net_cli_error(answered.error()));
    return std::move(*answered);
  };
  calls.fetch = [](const SyncHost& host, std::span<const codec::Oid> haves,
                   std::span<const codec::Oid> wanted,
                   std::uint32_t depth) -> std::expected<net::AnswerBody, CliError> {
    auto answered =
        host.forge_signer != nullptr
            ? net::client_forge_fetch(host.url, *host.forge_signer, haves, wanted, depth)
            : net::client_fetch(host.url, haves, wanted, depth, host.read_signer);
    if (!answered) return std::unexpected(net_cli_error(answered.error()));
    return std::move(*answered);
  };
  return calls;
}

std::expected<SyncHost, CliError> probe_sync_host(const Workspace& workspace, std::string url,
                                                  std::string_view verb) {
  const bool locked = workspace.custody_lock.has_value();
  if (!locked && !workspace.keypair) {
    return std::unexpected(
        cli_error("no identity keypair — run `varn keygen` to generate one", "error"));
  }
  SyncHost host;
  host.url = std::move(url);
  const std::string shown_url = cage_control_chars(host.url);
  // A host that does not answer /info is read as an open relay: its own answers to the reads
  // below say what it makes of unsigned requests.
  auto info = net::client_info_default(host.url);
  if (locked) {
    if (info && info->forge) {
      return std::unexpected(cli_error(
          fmt::format("{0} and {1} is a forge, which authenticates every request with this "
                      "repo's identity key — a locked {2} can only reach a relay: {3}, then {2}.",
                      kLockedWord, shown_url, verb, kUnlockHint),
          "error"));
    }
    if (info && info->authenticated_reads) {
      return std::unexpected(cli_error(
          fmt::format("{0} and {1} is a relay that authenticates its reads with an "
                      "allowlisted identity key — a locked {2} can only reach an open relay: {3}, "
                      "then {2}.",
                      kLockedWord, shown_url, verb, kUnlockHint),
          "error"));
    }
    return host;
  }
  if (info && info->forge) {
    host.forge_signer = workspace.keypair.get();
    return host;
  }
  if (info && info->authenticated_reads) {
    host.read_signer = workspace.keypair.get();
    const std::string own = codec::hex_encode(workspace.keypair->public_key);
    host.key_not_admitted = std::ranges::none_of(info->allowed_pubkeys, [&](std::string key) {
      std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
      return key == own;
    });
  }
  return host;
}

std::expected<FetchReport, CliError> fetch_via(Workspace& workspace, const SyncHost& host,
                                               bool assume_nothing, DepthBound bound) {
  return fetch_via(workspace, host, assume_nothing, bound, relay_fetch_calls());
}

std::expected<FetchReport, CliError> fetch_via(Workspace& workspace, const SyncHost& host,
                                               bool assume_nothing, DepthBound bound,
                                               const FetchCalls& calls) {
  FetchReport report;
  HaveDeclaration declaration(assume_nothing);
  std::vector<codec::Oid> haves = declaration.haves(workspace);

  const bool bounded = bound.kind == DepthBound::kDepth || bound.kind == DepthBound::kDeepen;
  if (bounded) {
    const std::uint32_t depth = bound.kind == DepthBound::kDepth ? bound.bound : 0;
    auto answer = calls.fetch(host, haves, {}, depth);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto ingested = ingest_answer(workspace, *answer, bound, {}, HostAnswer{});
    if (!ingested) return std::unexpected(std::move(ingested.error()));
    declaration.note_carried(workspace, ingested->carried);
    merge_verdict_rows(report.verdicts, ingested->verdicts);
    report.beyond_horizon = ingested->beyond_horizon;
    // What the bounded pass took in is declared from here on, even under assume_nothing: the
    // offer and the first batch must not ask for it again.
    haves = declaration.haves(workspace, /*declare_anyway=*/true);
  }

  auto offered = calls.offer(host, haves);
  if (!offered) return std::unexpected(std::move(offered.error()));
  core::sort_unique_ids(*offered);
  std::vector<codec::Oid> wanted = core::missing_object_set(workspace.engine, *offered);

  if (!bounded && wanted.empty()) {
    const std::set<codec::Oid> before = head_set(workspace);
    auto answer = calls.fetch(host, haves, {}, 0);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto ingested = ingest_answer(workspace, *answer, DepthBound{}, {}, HostAnswer{});
    if (!ingested) return std::unexpected(std::move(ingested.error()));
    declaration.note_carried(workspace, ingested->carried);
    // A refresh that moved no head only repeats what is held; its rows would report nothing new
    // as converged.
    if (head_set(workspace) != before) merge_verdict_rows(report.verdicts, ingested->verdicts);
  } else {
    auto fetched = fetch_wanted(workspace, host, declaration, haves, *offered, std::move(wanted),
                                calls, report.verdicts);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
  }

  report.missing = core::missing_objects(workspace.engine);
  set_aside_held_burns(workspace, report);
  // Versions a host saved while these passes ran came with answers after the offer that named
  // what to ask for, so the objects they name were never asked for. Another round asks for what
  // is still missing, and goes on while a round brings some of it: what a host never sends ends
  // the rounds, and the report names it.
  while (!report.missing.empty()) {
    const std::vector<codec::Oid> round_haves = declaration.haves(workspace);
    auto again = calls.offer(host, round_haves);
    if (!again) return std::unexpected(std::move(again.error()));
    core::sort_unique_ids(*again);
    std::vector<codec::Oid> still = core::missing_object_set(workspace.engine, *again);
    auto fetched = fetch_wanted(workspace, host, declaration, round_haves, *again, std::move(still),
                                calls, report.verdicts);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (!any_arrived(workspace, report.missing)) break;
    report.missing = core::missing_objects(workspace.engine);
    set_aside_held_burns(workspace, report);
  }
  return report;
}

std::expected<void, CliError> seek_fetch_position(Workspace& workspace, const SyncHost& host,
                                                  std::uint32_t kind, std::uint32_t bound) {
  return seek_fetch_position(workspace, host, kind, bound, relay_fetch_calls());
}

std::expected<void, CliError> seek_fetch_position(Workspace& workspace, const SyncHost& host,
                                                  std::uint32_t kind, std::uint32_t bound,
                                                  const FetchCalls& calls) {
  const std::vector<codec::Oid> haves = current_haves(workspace);
  const std::uint32_t depth = kind == DepthBound::kDepth ? bound : 0;
  auto answer = calls.fetch(host, haves, {}, depth);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto ingested = ingest_answer(workspace, *answer, DepthBound{kind, bound}, {}, HostAnswer{});
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  return {};
}

}  // namespace varn::work
