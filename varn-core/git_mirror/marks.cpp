#include "varn-core/git_mirror/marks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/plain_text.hpp"

namespace varn::core {

void insert_mark(MirrorMarks& marks, std::string_view commit, const codec::Oid& version,
                 MarkOrigin origin) {
  marks.by_version.insert_or_assign(version, std::pair{std::string(commit), origin});
  marks.by_sha.insert_or_assign(std::string(commit), std::pair{version, origin});
}

std::optional<codec::Oid> version_for_sha(const MirrorMarks& marks, std::string_view commit) {
  const auto found = marks.by_sha.find(std::string(commit));
  if (found == marks.by_sha.end()) return std::nullopt;
  return found->second.first;
}

bool has_mark(const MirrorMarks& marks, std::string_view commit) {
  return marks.by_sha.contains(std::string(commit));
}

std::optional<std::string> mirror_commit_field(const MirrorMarks& marks,
                                               const codec::Oid& version) {
  const auto found = marks.by_version.find(version);
  if (found == marks.by_version.end()) return std::nullopt;
  return found->second.first;
}

void repoint_mark(MirrorMarks& marks, const codec::Oid& version) {
  const auto found = marks.by_version.find(version);
  if (found == marks.by_version.end()) return;
  marks.by_sha.insert_or_assign(found->second.first, std::pair{version, found->second.second});
}

std::string_view mark_origin_word(MarkOrigin origin) {
  return origin == MarkOrigin::kVarn ? "varn" : "git";
}

std::expected<MirrorMarks, std::string> parse_mirror_marks(std::string_view text) {
  MirrorMarks marks;
  std::size_t pos = 0;
  for (std::size_t number = 1; pos < text.size(); ++number) {
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.empty()) continue;
    const std::vector<std::string_view> words = codec::split_white_space(line);
    if (words.size() < 3) {
      return std::unexpected(
          fmt::format("marks line {}: expected `<sha> <change-id> <origin>`", number));
    }
    MarkOrigin origin;
    if (words[2] == "varn") {
      origin = MarkOrigin::kVarn;
    } else if (words[2] == "git") {
      origin = MarkOrigin::kGit;
    } else {
      return std::unexpected(fmt::format("marks line {}: unknown origin '{}'", number, words[2]));
    }
    const auto version = codec::parse_hex_id<codec::Oid>(words[1]);
    if (!version) return std::unexpected(fmt::format("marks line {}: bad change id", number));
    // git names commits in lower case; a hand-edited upper-case id would otherwise never match
    // the commit git reports, and would be written back as it came.
    std::string commit(words[0]);
    std::transform(commit.begin(), commit.end(), commit.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    insert_mark(marks, commit, *version, origin);
  }
  return marks;
}

std::string format_mirror_marks(const MirrorMarks& marks) {
  // Each line sets both directions, and the later line wins: a commit's `by_sha` line must come
  // after every other line of that commit, and a version's `by_version` line after every other
  // line of that version. Lines are laid out as the commit order gives them (the versions that
  // share a commit first, then the commit's own line) and then ordered so that both rules hold:
  // a version that moved to another commit leaves a `by_sha` line behind that must come before
  // the line of the commit it moved to, wherever that commit sorts.
  struct Line {
    std::string_view commit;
    const codec::Oid* version;
    MarkOrigin origin;
  };
  std::map<std::string_view, std::vector<const codec::Oid*>> sharing;
  for (const auto& [version, mark] : marks.by_version) {
    const auto kept = marks.by_sha.find(mark.first);
    if (kept == marks.by_sha.end() || kept->second.first != version)
      sharing[mark.first].push_back(&version);
  }
  std::vector<Line> lines;
  for (const auto& [commit, mark] : marks.by_sha) {
    if (const auto others = sharing.find(commit); others != sharing.end()) {
      for (const codec::Oid* version : others->second)
        lines.push_back({commit, version, marks.by_version.at(*version).second});
      sharing.erase(others);
    }
    lines.push_back({commit, &mark.first, mark.second});
  }
  // A version mapped to a commit the other direction lacks (no reader makes one) still gets its
  // line.
  for (const auto& [commit, versions] : sharing) {
    for (const codec::Oid* version : versions)
      lines.push_back({commit, version, marks.by_version.at(*version).second});
  }

  // The final line of each commit and of each version, and how many lines must precede each.
  std::map<std::string_view, std::size_t> commit_final;
  std::map<codec::Oid, std::size_t> version_final;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto sha = marks.by_sha.find(std::string(lines[i].commit));
    if (sha != marks.by_sha.end() && sha->second.first == *lines[i].version)
      commit_final.try_emplace(lines[i].commit, i);
    const auto ver = marks.by_version.find(*lines[i].version);
    if (ver != marks.by_version.end() && ver->second.first == lines[i].commit)
      version_final.try_emplace(*lines[i].version, i);
  }
  std::vector<std::vector<std::size_t>> after(lines.size());
  std::vector<std::size_t> waiting(lines.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto c = commit_final.find(lines[i].commit);
    const auto v = version_final.find(*lines[i].version);
    for (const std::size_t target :
         {c != commit_final.end() ? c->second : i, v != version_final.end() ? v->second : i}) {
      if (target == i) continue;
      after[i].push_back(target);
      ++waiting[target];
    }
  }
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (waiting[i] == 0) ready.insert(i);
  std::vector<bool> written(lines.size(), false);
  std::string out;
  const auto write = [&](std::size_t i) {
    written[i] = true;
    out += lines[i].commit;
    out += ' ';
    out += codec::hex_encode(*lines[i].version);
    out += ' ';
    out += mark_origin_word(lines[i].origin);
    out += '\n';
  };
  while (!ready.empty()) {
    const std::size_t i = *ready.begin();
    ready.erase(ready.begin());
    write(i);
    for (const std::size_t target : after[i])
      if (--waiting[target] == 0) ready.insert(target);
  }
  // Maps no sequence of marks could have made may hold a loop; their lines still go out.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!written[i]) write(i);
  return out;
}

}  // namespace varn::core
