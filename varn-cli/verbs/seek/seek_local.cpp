#include "varn-cli/verbs/seek/seek_local.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "varn-cli/verbs/grep/grep.hpp"
#include "varn-cli/verbs/status.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// What one content gave the search; kept per address so each is read and searched once.
struct SeekBodyOutcome {
  enum class Kind : std::uint8_t { kUnreadable, kNoHit, kHits };
  Kind kind = Kind::kUnreadable;
  std::vector<SeekHit> hits;
};

// Whether the reader can open each kept entry now, in the order kept, with every address
// judged once per question (`readable` remembers them). The position's record of the objects it
// has opened vouches for most without a read, looked up in one pass; the rest are asked one by
// one.
std::vector<bool> seek_readable_entries(const core::ReadView& view, std::string_view identity,
                                        std::span<const codec::ManifestMap::value_type* const> kept,
                                        std::map<codec::Oid, bool>& readable) {
  std::vector<std::map<codec::Oid, bool>::iterator> at;
  at.reserve(kept.size());
  std::vector<codec::Oid> fresh;
  std::vector<std::map<codec::Oid, bool>::iterator> fresh_at;
  for (const auto* entry : kept) {
    auto [it, inserted] = readable.try_emplace(entry->second.address, false);
    at.push_back(it);
    if (inserted) {
      fresh.push_back(entry->second.address);
      fresh_at.push_back(it);
    }
  }
  const std::vector<std::optional<codec::Oid>> known = core::known_content_digests(view, fresh);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const core::GrantAuditRow* grant =
        core::grant_record_get(view.engine.grants, fresh[i], identity);
    const bool expired = grant != nullptr && grant->expires_at && *grant->expires_at <= view.now;
    fresh_at[i]->second =
        !expired && (known[i].has_value() || core::readable_now(view, fresh[i], identity));
  }
  std::vector<bool> out;
  out.reserve(kept.size());
  for (const auto& it : at) out.push_back(it->second);
  return out;
}

// The bodies a search of a host's cache position reads: the Internal entries every asked
// version keeps, less what a purge took, fetched in one call before anything is read. A version
// the graph lacks or the pathspec leaves empty adds nothing; the question refuses it next.
std::expected<void, CliError> seek_fetch_internal_bodies(Workspace& position,
                                                         const HostPosition& host,
                                                         std::span<const codec::Oid> versions,
                                                         const Pathspec& pathspec) {
  std::vector<codec::Oid> wanted;
  std::set<codec::Oid> seen;
  for (const codec::Oid& version : versions) {
    const core::ChangeNode* node = position.engine.graph_node(version);
    if (node == nullptr) continue;
    for (const auto& [path, entry] : node->manifest.entries()) {
      if (!pathspec.empty() && !pathspec_matches(pathspec, std::string_view(path))) continue;
      if (!entry.visibility.is_internal() || position.engine.burn.contains(entry.address)) {
        continue;
      }
      if (seen.insert(entry.address).second) wanted.push_back(entry.address);
    }
  }
  return fetch_deferred_bodies(host, position, wanted);
}

}  // namespace

std::expected<std::optional<std::vector<SeekHit>>, CliError> search_body(
    const SeekQuestion& question, codec::ByteView body, EreBudget& budget) {
  switch (question.kind) {
    case SeekQuestion::Kind::kList:
      return std::optional<std::vector<SeekHit>>(std::vector<SeekHit>());
    case SeekQuestion::Kind::kRead:
      invariant_broken("a read never builds rows");
    case SeekQuestion::Kind::kText:
      break;
  }
  const TextSearch& search = question.text;
  GrepOptions options;
  options.ignore_case = search.options.ignore_case;
  options.whole_word = search.options.whole_word;
  options.extended = search.options.extended;
  // Several patterns are their union: a line hit by more than one is reported once, with the
  // text the first pattern reported.
  std::map<std::uint64_t, std::string> lines;
  for (const GrepMatcher& matcher : search.matchers) {
    auto found = search_content(body, matcher, options, budget);
    if (!found) return std::unexpected(std::move(found.error()));
    for (GrepLine& line : found->lines) {
      if (line.is_hit) lines.try_emplace(line.line, std::move(line.text));
    }
  }
  if (lines.empty()) return std::optional<std::vector<SeekHit>>();
  std::vector<SeekHit> hits;
  hits.reserve(lines.size());
  for (const auto& [number, text] : lines) {
    hits.push_back(clip_hit(number, text, search.max_line));
  }
  return std::optional<std::vector<SeekHit>>(std::move(hits));
}

void sort_seek_rows(std::vector<SeekRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const SeekRow& a, const SeekRow& b) {
    return codec::compare_paths(a.path, b.path) < 0;
  });
}

bool apply_row_bound(std::vector<SeekRow>& rows, const RowBound& bound) {
  const std::size_t before = rows.size();
  switch (bound.kind) {
    case RowBound::Kind::kAll:
      return false;
    case RowBound::Kind::kFirst:
      if (rows.size() > 1) rows.resize(1);
      break;
    case RowBound::Kind::kLast:
      if (rows.size() > 1) rows.erase(rows.begin(), rows.end() - 1);
      break;
    case RowBound::Kind::kLimit:
      if (rows.size() > bound.limit) rows.resize(static_cast<std::size_t>(bound.limit));
      break;
  }
  return rows.size() != before;
}

std::expected<SeekAnswer, CliError> seek_local(Workspace& position, const HostPosition* host,
                                               const SeekQuestion& question,
                                               std::span<const codec::Oid> versions,
                                               const Pathspec& pathspec, const RowBound& bound,
                                               const SeekTargetName& target) {
  if (question.kind == SeekQuestion::Kind::kRead) invariant_broken("a read never builds rows");
  const bool listing = question.kind == SeekQuestion::Kind::kList;
  if (host != nullptr && !listing) {
    if (auto fetched = seek_fetch_internal_bodies(position, *host, versions, pathspec); !fetched) {
      return std::unexpected(std::move(fetched.error()));
    }
  }

  SeekAnswer answer;
  answer.freshness = host != nullptr ? host->freshness : Freshness::no_cache();
  answer.kind = target.kind;
  answer.spelling = target.spelling;
  answer.resolved = target.resolved;
  answer.reader = position.identity_name;
  answer.shape = listing ? HitShape::kLines : question.text.shape;

  // Every test and read of the question sees one clock, the one the position was opened with.
  const core::ReadView view = core::flush_escrow(position.engine, position.now);
  std::map<codec::Oid, bool> readable;
  std::map<codec::Oid, SeekBodyOutcome> bodies;
  EreBudget budget;
  std::vector<std::pair<std::string, codec::Visibility>> labelled;

  for (const codec::Oid& version : versions) {
    const core::ChangeNode* node = position.engine.graph_node(version);
    if (node == nullptr) {
      return std::unexpected(cli_error(
          fmt::format("{} names no recorded change", format_hex(version.span().first(4)))));
    }
    const std::string change = format_hex(version.span());
    answer.at.push_back(change);
    std::vector<const codec::ManifestMap::value_type*> kept;
    for (const auto& item : node->manifest.entries()) {
      if (pathspec.empty() || pathspec_matches(pathspec, std::string_view(item.first))) {
        kept.push_back(&item);
      }
    }
    if (auto refused = pathspec_unmatched_refusal(pathspec, kept.size())) {
      return std::unexpected(cli_error(std::move(*refused)));
    }
    // A host's cache position holds no body a listing could judge by: what it rows is what the
    // lent identity reads there without a key of its own, the Internal paths.
    const bool host_listing = listing && host != nullptr;
    std::vector<bool> readable_kept;
    if (host_listing) {
      for (const auto* item : kept) readable_kept.push_back(item->second.visibility.is_internal());
    } else if (listing) {
      readable_kept = seek_readable_entries(view, position.identity_name, kept, readable);
    }
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const std::string& path = kept[k]->first;
      const codec::ManifestEntry& entry = kept[k]->second;
      std::vector<SeekHit> hits;
      if (listing) {
        if (!readable_kept[k]) {
          ++answer.skipped_sealed;
          continue;
        }
      } else {
        auto cached = bodies.find(entry.address);
        if (cached == bodies.end()) {
          auto body = entry_key_lookup(view, position.identity_name, entry.address);
          if (!body) return std::unexpected(std::move(body.error()));
          SeekBodyOutcome outcome;
          if (*body) {
            auto searched = search_body(question, **body, budget);
            if (!searched) return std::unexpected(std::move(searched.error()));
            if (auto& found = *searched) {
              outcome = {SeekBodyOutcome::Kind::kHits, std::move(*found)};
            } else {
              outcome.kind = SeekBodyOutcome::Kind::kNoHit;
            }
          }
          cached = bodies.emplace(entry.address, std::move(outcome)).first;
        }
        if (cached->second.kind == SeekBodyOutcome::Kind::kUnreadable) {
          ++answer.skipped_sealed;
          continue;
        }
        if (cached->second.kind == SeekBodyOutcome::Kind::kNoHit) continue;
        hits = cached->second.hits;
      }
      answer.rows.push_back(SeekRow{change, path, {}, std::move(hits)});
      labelled.emplace_back(path, entry.visibility);
    }
  }

  // The label says what the repository's rules say now: a `published` rule added on disk since
  // the change was recorded relabels its rows.
  const std::vector<TreeRow> policies = path_policy_on_disk(position, labelled);
  for (std::size_t i = 0; i < answer.rows.size(); ++i) {
    answer.rows[i].visibility = policy_label(policies[i].visibility, policies[i].published);
  }
  // One version's rows come in manifest order, which is already the path order.
  if (versions.size() > 1) sort_seek_rows(answer.rows);
  answer.truncated = apply_row_bound(answer.rows, bound);
  return answer;
}

}  // namespace varn::cli
