/*
 * Gives each walked file the seal its path's rule calls for, and collects along the way what must
 * stop a capture or be warned about. seal() decides one file at a time from the rules;
 * join_shared_files() then rewrites those decisions wherever several captured names lead to one
 * file; finish() reads what both have gathered and turns it into a refusal or into warnings. So
 * join_shared_files() needs the seals already decided, and finish() has to come last. An empty
 * optional stands for seals that could not be ranked against each other.
 */
#include "varn-work/tree/capture_seals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "varn-codec/path_fold.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// The default Seal covers a path no rule matches, so callers need no case of their own for it.
codec::Seal seal_of_match(const std::optional<codec::RuleMatch>& match) {
  if (!match) return codec::Seal{};
  return codec::Seal{match->rule->visibility, match->rule->published};
}

// Already its own folded spelling: lower-case ASCII, which folding and normalising leave alone.
bool folds_to_itself(std::string_view text) {
  // Masking with 0x80 tests the high bit whether char is signed or not. A non-ASCII byte answers
  // false even in text that folding would leave alone: that only costs a needless fold, while a
  // wrong true would hide a miss. `docs/a.md` passes, `Docs/a.md` does not.
  return std::ranges::none_of(text,
                              [](char c) { return (c & 0x80) != 0 || (c >= 'A' && c <= 'Z'); });
}

std::string seal_label(const codec::Seal& seal) {
  return policy_label(seal.visibility, seal.published);
}

void warn_spelling_once(const std::string& text) {
  // Each of the two warning functions has a flag of its own, so one kind does not silence the
  // other; exchange lets a single caller through even when several arrive at once.
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  write_stderr_line(text);
}

void warn_shared_file_once(const std::string& text) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  write_stderr_line(text);
}

}  // namespace

codec::Seal seal_for_path(const codec::AttributeRules& rules, std::string_view path) {
  return seal_of_match(codec::first_matching_rule(rules, path));
}

std::optional<codec::Seal> seal_for_link(const codec::AttributeRules& rules, std::string_view path,
                                         std::string_view target) {
  return codec::stricter_seal(seal_for_path(rules, path), seal_for_path(rules, target));
}

// The rules are held by reference, so they must outlive this object and keep their order and
// number.
CaptureSeals::CaptureSeals(const codec::AttributeRules& rules) : rules_(rules) {
  folded_.reserve(rules.rules.size());
  fold_stable_.reserve(rules.rules.size());
  for (const codec::AttributeRule& rule : rules.rules) {
    // Both vectors stay index for index with rules.rules, which note_spelling_miss relies on.
    folded_.emplace_back(codec::fold_name_spelling(rule.pattern));
    fold_stable_.push_back(folds_to_itself(rule.pattern));
  }
}

std::optional<codec::Seal> CaptureSeals::seal(const WalkedFile& file) {
  const std::optional<codec::RuleMatch> match = codec::first_matching_rule(rules_, file.relative);
  const codec::Seal own = seal_of_match(match);
  // With no match the rule count stands in for the deciding index, so every rule is searched for a
  // near miss. The seal passed is the path's own, before a link's target can tighten it.
  note_spelling_miss(file.relative, match ? match->index : rules_.rules.size(), own);
  // Plain files leave here, so only a link can come back without a seal.
  if (!file.link_target) return own;
  // A name no repository path carries still has a rule, asked with the walk's lossy text.
  const std::string target = codec::is_valid_utf8(*file.link_target)
                                 ? *file.link_target
                                 : codec::utf8_lossy(*file.link_target);
  const codec::Seal target_seal = seal_for_path(rules_, target);
  std::optional<codec::Seal> decided = codec::stricter_seal(own, target_seal);
  if (!decided) unranked_.push_back(UnrankedLink{file.relative, target, own, target_seal});
  return decided;
}

std::map<std::size_t, std::vector<std::string>> CaptureSeals::join_shared_files(
    std::span<const WalkedFile> files, std::vector<std::optional<codec::Seal>>& seals) {
  // Each list holds its indices in ascending order, so its front is the file's first name in
  // `files`.
  std::map<FileIdentity, std::vector<std::size_t>> by_file;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].shared_file) by_file[*files[i].shared_file].push_back(i);
  }
  std::map<std::size_t, std::vector<std::string>> shared;
  for (const auto& [identity, paths] : by_file) {
    // Its other names lie outside the capture: no second seal to honour here.
    if (paths.size() < 2) continue;
    // A link that could not be sealed is refused already.
    if (std::ranges::any_of(paths, [&](std::size_t i) { return !seals[i]; })) continue;
    std::size_t strictest = paths.front();
    std::optional<codec::Seal> joined = seals[strictest];
    // Folds the seals into one, pair by pair, remembering which name last tightened it. From
    // internal, restricted=alice,bob and restricted=alice the result is restricted=alice, with the
    // third name as strictest.
    for (std::size_t i : paths) {
      const std::optional<codec::Seal> both = codec::stricter_seal(*joined, *seals[i]);
      if (!both) {
        // Recorded before the reset below, while the joined seal is still there to be copied. One
        // clash settles the file, so the names after it are not compared.
        unranked_shares_.push_back(
            UnrankedShare{files[strictest].relative, files[i].relative, *joined, *seals[i]});
        joined.reset();
        break;
      }
      if (codec::rank_seals(*both, *joined) != codec::SealRank::kSame) strictest = i;
      joined = both;
    }
    if (joined) {
      // This pass has to run before the seals are overwritten below: it compares each name's own
      // seal with the joined one, and names already that strict stay out of the warning.
      for (std::size_t i : paths) {
        if (codec::rank_seals(*seals[i], *joined) == codec::SealRank::kSame) continue;
        raised_shares_.push_back(
            RaisedShare{files[i].relative, files[strictest].relative, *seals[i], *joined});
      }
    }
    // Runs after a clash too: every name of the file then loses its seal, including those that
    // agreed with each other. For names at 2, 5 and 7, shared[5] lists the names at 2 and 7.
    for (std::size_t i : paths) {
      seals[i] = joined;
      std::vector<std::string>& others = shared[i];
      for (std::size_t other : paths) {
        if (other != i) others.push_back(files[other].relative);
      }
    }
  }
  return shared;
}

void CaptureSeals::note_spelling_miss(std::string_view path, std::size_t decided_by,
                                      const codec::Seal& applied) {
  // The first rule decided, so no earlier one could have been meant.
  if (decided_by == 0) return;
  const bool path_stable = folds_to_itself(path);
  // Between two spellings that are their own folded forms, a match of the forms is a match of
  // the spellings, which no rule before the deciding one made.
  if (path_stable && std::all_of(fold_stable_.begin(),
                                 fold_stable_.begin() + static_cast<std::ptrdiff_t>(decided_by),
                                 [](bool stable) { return stable; })) {
    return;
  }
  const std::string folded = path_stable ? std::string(path) : codec::fold_name_spelling(path);
  for (std::size_t i = 0; i < decided_by; ++i) {
    // Both are their own folded forms, so a match here would have been a byte-for-byte match, and
    // this rule would have decided the path.
    if (path_stable && fold_stable_[i]) continue;
    if (!folded_[i].matches(folded)) continue;
    // The first rule that would have matched is the one the writer meant to decide the path.
    const codec::AttributeRule& rule = rules_.rules[i];
    const codec::Seal meant{rule.visibility, rule.published};
    if (codec::rank_seals(meant, applied) == codec::SealRank::kSame) return;
    // A return follows, so a call adds one miss at most; the first is kept in full for the
    // warning, the rest just raise the number.
    ++misses_;
    if (!first_miss_) first_miss_ = SpellingMiss{i, std::string(path), applied};
    return;
  }
}

std::optional<std::string> CaptureSeals::spelling_warning() const {
  if (!first_miss_) return std::nullopt;
  const codec::AttributeRule& rule = rules_.rules[first_miss_->rule];
  const std::string path = cage_control_chars(first_miss_->path);
  std::string more;
  // The path named in the message is not counted again: three misses read as 2 more.
  if (misses_ > 1) more = fmt::format(" ({} more path(s) miss a rule the same way)", misses_ - 1);
  return fmt::format(
      "warning: .varnattributes line {} (`{} {}`) does not match `{}`: the two differ only by "
      "letter case or Unicode normalisation (NFC/NFD), and a rule matches a path byte for byte, so "
      "`{}` is sealed {} rather than {}{}. Spell the pattern as the name is written on disk.",
      rule.line, cage_control_chars(rule.pattern), cage_control_chars(rule.spec), path, path,
      seal_label(first_miss_->applied), cage_control_chars(rule.spec), more);
}

std::optional<std::string> CaptureSeals::shared_file_warning() const {
  if (raised_shares_.empty()) return std::nullopt;
  const RaisedShare& first = raised_shares_.front();
  const std::string path = cage_control_chars(first.path);
  std::string more;
  // Entries are paths, not files: one file with a strict name and two laxer ones gives two, so the
  // message adds 1 more.
  if (raised_shares_.size() > 1) {
    more = fmt::format(" ({} more path(s) share a file with a stricter name the same way)",
                       raised_shares_.size() - 1);
  }
  return fmt::format(
      "warning: `{}` is one file on disk with `{}` (a hard link), which is sealed {}, stricter "
      "than the {} its own rule gives: its bytes are recorded at `{}` sealed {} too, and a copy "
      "read through it is refused where it would be sealed for more readers{}. Replace it by a "
      "copy if it should hold other bytes.",
      path, cage_control_chars(first.strictest), seal_label(first.joined), seal_label(first.own),
      path, seal_label(first.joined), more);
}

std::expected<void, CliError> CaptureSeals::finish() const {
  // Clashing hard links are reported here only when no symbolic link is unranked; otherwise the
  // refusal further down names the links alone. Both carry the code link_seal, so only the message
  // tells them apart.
  if (!unranked_shares_.empty() && unranked_.empty()) {
    std::string listed;
    for (const UnrankedShare& share : unranked_shares_) {
      if (!listed.empty()) listed += ", ";
      listed += fmt::format("`{}` and `{}` ({} against {})", cage_control_chars(share.first),
                            cage_control_chars(share.second), seal_label(share.first_seal),
                            seal_label(share.second_seal));
    }
    return std::unexpected(cli_error(
        fmt::format(
            "refusing to capture {}: the two paths are one file on disk (a hard link), so its "
            "bytes are recorded at both, and here their .varnattributes rules each admit a reader "
            "the other keeps out, so no seal of those bytes honours both. Give the two paths rules "
            "that can be ranked (one at least as strict as the other), or replace one by a copy "
            "of what it should hold",
            listed),
        "link_seal"));
  }
  if (!unranked_.empty()) {
    std::vector<std::string> pairs;
    for (const UnrankedLink& link : unranked_) {
      pairs.push_back(fmt::format("`{}` → `{}` ({} against {})", cage_control_chars(link.link),
                                  cage_control_chars(link.target), seal_label(link.own),
                                  seal_label(link.target_seal)));
    }
    std::string listed;
    for (const std::string& pair : pairs) {
      if (!listed.empty()) listed += ", ";
      listed += pair;
    }
    return std::unexpected(cli_error(
        fmt::format(
            "refusing to capture {}: a symbolic link records its target's bytes at its own path, "
            "and here the link's .varnattributes rule and its target's each admit a reader the "
            "other keeps out, so no seal of those bytes at the link honours both. Give the link a "
            "rule at least as strict as its target's, or replace it by a copy of what it should "
            "hold",
            listed),
        "link_seal"));
  }
  // Reached only when nothing was refused, so a refused capture prints neither warning and leaves
  // the once-per-process flags as they were for a later one.
  if (auto warning = spelling_warning()) warn_spelling_once(*warning);
  if (auto warning = shared_file_warning()) warn_shared_file_once(*warning);
  return {};
}

}  // namespace varn::work
