#pragma once
// sync/ holds what both ends of an exchange run to find out what the other side lacks and to
// package it: ancestry closures, the object lists each side offers or wants, object batches and
// sync bundles. Nothing here touches the network or takes a lock; the caller holds the engine for
// the whole call. It may include engine/, graph/, store/ and merge/ (an applied bundle compares
// each new version against the position's tree).
//
// Closures and the version walks the rest of sync/ builds on. A walk starts from the engine's
// heads and reads only the versions it reaches, so a question about the newest versions of a long
// history builds no node of the older ones.

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// A version that may leave this store: unauthored, or authored and signed. The working version
// (authored, not yet signed) never does, and neither do its objects.
bool is_sendable(const ChangeNode& node);

// Puts a list of ids in ascending order without repeats, the order every reader here takes in one
// pass. A relay sorts what a request names before it takes the store: a list from outside may
// name millions of ids, and the sort is then the request's own cost, not the store's.
void sort_unique_ids(std::vector<codec::Oid>& ids);

// A list of ids ascending and without repeats: a view of the caller's own list when it already is
// one (no copy; the list must outlive it), else a sorted copy.
class AscendingIds {
 public:
  explicit AscendingIds(std::span<const codec::Oid> ids);
  std::span<const codec::Oid> ids() const { return copied_ ? std::span(sorted_) : given_; }
  bool contains(const codec::Oid& id) const;

 private:
  std::span<const codec::Oid> given_;
  std::vector<codec::Oid> sorted_;
  bool copied_ = false;
};

// The closure of a have list: the listed ids and every ancestor the graph holds reached from them
// through parents. An id the graph does not know is a member and is not followed: the other side
// may hold versions this one never saw. Only the listed ids the graph holds are walked and kept
// in a set, found in one pass against the graph when the list is the longer, so a have list of
// millions of unknown ids costs what the store holds, not what the list names. A list already
// ascending (sort_unique_ids) is viewed, not copied, and must outlive the closure.
class HaveClosure {
 public:
  HaveClosure(const Engine& engine, std::span<const codec::Oid> have);
  bool contains(const codec::Oid& id) const {
    return reached_.contains(id) || listed_.contains(id);
  }
  // The members the graph holds, with the absent parents the walk met: every member a walk over
  // the graph's versions can meet.
  const std::set<codec::Oid>& reached() const { return reached_; }
  // Every member, ascending.
  std::vector<codec::Oid> members() const;

 private:
  AscendingIds listed_;
  std::set<codec::Oid> reached_;
};

// The ids and every ancestor the graph holds reached from them through parents, unknown ids
// included (as HaveClosure's members).
std::set<codec::Oid> ancestor_closure(const Engine& engine, std::span<const codec::Oid> ids);
// The closure as a list, ascending by id bytes.
std::vector<codec::Oid> ancestor_set(const Engine& engine, std::span<const codec::Oid> ids);
// Whether the graph holds the version.
bool graph_contains(const Engine& engine, const codec::Oid& id);

// The held versions the heads reach that the closure lacks, ancestors first: the heads in list
// order, a version's first parent's line before its later ones. The walk stops at every version
// the closure holds, since all of its ancestors are in the closure too. It meets only ids the
// graph holds or names as parents, so a HaveClosure's `reached()` answers it as the whole
// closure would.
std::vector<const ChangeNode*> versions_outside(const Engine& engine,
                                                const std::set<codec::Oid>& closure);
// Every held version the heads reach, each once, walking from the heads toward the roots, until
// the visitor answers false: for searches that stop once they have found what they look for.
void walk_newest_first(const Engine& engine, const std::function<bool(const ChangeNode&)>& visit);

// Calls the visitor with each content address of the version's manifest, in path order. A
// manifest held deferred over the graph file is walked in its bytes: an exchange over a long
// history looks at every address once and keeps no decoded manifest behind.
template <class Visit>
void for_each_address(const ChangeNode& node, Visit&& visit) {
  codec::ManifestAddressWalk walk(node.manifest);
  while (std::optional<codec::Oid> address = walk.next()) visit(*address);
}

}  // namespace varn::core
