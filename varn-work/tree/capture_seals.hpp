#pragma once
// The seal every captured file is given. A file is sealed by its path's rule; a symbolic link
// inside the tree records its target's bytes at its own path, so it is sealed by the stricter of
// its own rule and its target's, and a link whose two rules are unranked (neither admits only
// readers of the other) is refused by name rather than sealed for readers one rule keeps out.
// A file that several captured paths lead to (hard links) holds one set of bytes under every one
// of them, so each is sealed at the strictest of all their seals, or refused the same way.
// A rule that misses a path only by letter case or Unicode normalisation is told once per run.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/tree/walk.hpp"

namespace varn::work {

// The seal the rules give one path; Internal when no rule matches.
codec::Seal seal_for_path(const codec::AttributeRules& rules, std::string_view path);

// The seal of bytes read at `target` and recorded at `path`: the stricter of the two paths'
// seals, or none when the two are unranked.
std::optional<codec::Seal> seal_for_link(const codec::AttributeRules& rules, std::string_view path,
                                         std::string_view target);

// Decides the seals of one capture's files, in any order, then refuses or warns once for all.
class CaptureSeals {
 public:
  explicit CaptureSeals(const codec::AttributeRules& rules);

  // The file's seal; none for a link whose two seals are unranked, which finish() refuses.
  std::optional<codec::Seal> seal(const WalkedFile& file);

  // Gives every captured path of one file (its hard links, and the links leading to it) the
  // strictest of the seals `seal` decided for them, index for index with `files`. Answers, by
  // index, the other captured paths each such path shares its bytes with. A file two of whose
  // paths' seals are unranked is left undecided (none), which finish() refuses. Only files more
  // than one name leads to are looked at.
  std::map<std::size_t, std::vector<std::string>> join_shared_files(
      std::span<const WalkedFile> files, std::vector<std::optional<codec::Seal>>& seals);

  // Refuses (code link_seal) naming every link whose seal could not be decided, each with its
  // target and the two rules' seals, and every file two of whose paths could not be ranked;
  // otherwise warns on standard error, once per process, of the
  // first rule that missed a captured path only by case or normalisation and so left it sealed
  // otherwise than that rule says.
  std::expected<void, CliError> finish() const;

  // The warning about the first such miss this capture saw, or none: what finish() prints.
  std::optional<std::string> spelling_warning() const;

  // The warning about the first path whose seal another name of the same file raised (a hard
  // link into stricter content), or none: what finish() prints too, once per process.
  std::optional<std::string> shared_file_warning() const;

 private:
  struct UnrankedLink {
    std::string link;
    std::string target;
    codec::Seal own;
    codec::Seal target_seal;
  };
  struct UnrankedShare {
    std::string first;
    std::string second;
    codec::Seal first_seal;
    codec::Seal second_seal;
  };
  struct RaisedShare {
    std::string path;
    std::string strictest;  // the other name whose seal it takes
    codec::Seal own;
    codec::Seal joined;
  };
  struct SpellingMiss {
    std::size_t rule = 0;  // index into the rules
    std::string path;
    codec::Seal applied;
  };

  void note_spelling_miss(std::string_view path, std::size_t decided_by,
                          const codec::Seal& applied);

  const codec::AttributeRules& rules_;
  std::vector<codec::Glob> folded_;  // each rule's pattern in its folded spelling
  std::vector<bool> fold_stable_;    // the pattern is its own folded spelling
  std::vector<UnrankedLink> unranked_;
  std::vector<UnrankedShare> unranked_shares_;
  std::vector<RaisedShare> raised_shares_;
  std::optional<SpellingMiss> first_miss_;
  std::size_t misses_ = 0;
};

}  // namespace varn::work
