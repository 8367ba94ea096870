/*
 * Turns one walk of a tree into findings for three landing checks and then into the text a failed
 * check shows. A finding function reads the walked files, or the index lists that pick runbooks
 * and documents out of them, and returns plain values. The matching check function wraps those
 * values in a message, or answers nothing when there are none. Link checking is the part that goes
 * back to the disk, to see where a target lands. The entry point looks the check up by name first,
 * then fills the caller's walk if it is still empty, so later steps reuse it.
 */
#include "varn-hygiene/landing_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "varn-hygiene/utf8_text.hpp"

namespace varn::hygiene {

namespace {

// The order matters: runbook_findings tries these marks in turn and keeps the first that occurs in
// the line, wherever it stands.
constexpr std::array<std::string_view, 4> kHomeDirectoryMarks{"C:\\Users\\", "c:\\Users\\",
                                                              "/Users/", "/home/"};
constexpr std::size_t kExcerptCharacters = 60;

// Calls `take(number, line)` for each line of the text, numbered from 1; a line ends at LF, and a
// CR just before the LF is not part of it.
template <typename Take>
void for_each_landing_line(std::string_view text, Take take) {
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The next start is taken before the CR is dropped from `end`, so trimming never shifts where
    // the following line begins. Text that ends in LF yields no extra empty line: "a\n" gives one
    // line.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (end > start && text[end - 1] == '\r') {
      --end;
    }
    take(++number, text.substr(start, end - start));
    start = next;
  }
}

// Starts at index 1 because an LF at index 0 has nothing before it, which also keeps `at - 1` in
// range. In "\r\r\n\n" the LF at 2 follows a CR and counts, the LF at 3 follows an LF and does
// not.
std::size_t count_crlf_pairs(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find('\n', 1); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    if (text[at - 1] == '\r') ++count;
  }
  return count;
}

// Any indentation is accepted, and text after the marks, such as a language name, does not matter.
bool is_fence_line(std::string_view line) {
  const std::string_view rest = trim_start_unicode(line);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

// Decides whether relative links land on something inside the tree. The operating system
// resolves "." and "..", and links, on the way; what it reaches must lie below the root's own
// real path, so the verdict cannot depend on what sits beside the tree.
class LinkResolver {
 public:
  explicit LinkResolver(const std::filesystem::path& root) : root_(root) {
    // A root that cannot be resolved leaves the real root empty, and resolves() then answers false
    // for every link instead of throwing.
    std::error_code error;
    real_root_ = std::filesystem::canonical(root, error).native();
    if (error) real_root_.clear();
  }

  bool resolves(std::string_view document_path, std::string_view target) {
    // A NUL would end the C string handed to stat, so the path tested would be shorter than the
    // one the link names.
    if (real_root_.empty() || target.find('\0') != std::string_view::npos) return false;
    const std::size_t slash = document_path.rfind('/');
    std::filesystem::path joined = root_;
    if (slash != std::string_view::npos) joined /= document_path.substr(0, slash);
    // Appending a rooted path would replace the folder altogether; markdown_links drops targets
    // that start with '/', so what arrives here stays relative to the document.
    joined /= target;
    // Documents repeat their links, and neighbours link to the same places. The key is the path
    // as joined, not as read: the same text from another folder is another question, and one
    // check looks at the tree once, so a joined path answers as it answered the first time.
    auto [verdict, fresh] = verdicts_.try_emplace(joined.native(), false);
    // The false stored by try_emplace is a placeholder that is overwritten here before it is read,
    // so one map lookup serves both the question and the answer.
    if (fresh) verdict->second = lands_inside(joined);
    return verdict->second;
  }

 private:
  bool lands_inside(const std::filesystem::path& joined) const {
    struct stat st {};
    // stat follows symbolic links, so a link whose destination is gone counts as missing. Folders
    // pass as well as files.
    if (::stat(joined.c_str(), &st) != 0) return false;
    std::error_code error;
    const std::string real = std::filesystem::canonical(joined, error).native();
    if (error) return false;
    if (real == real_root_) return true;
    const bool root_is_slash = real_root_ == "/";
    // The prefix must end at a folder boundary: with root "/t/repo", "/t/repo-old/a" starts with
    // it but has '-' at that index. Equality was handled above, so the real path is longer and the
    // index is valid. A root of "/" already ends in the separator, hence its exemption.
    return real.starts_with(real_root_) && (root_is_slash || real[real_root_.size()] == '/');
  }

  std::filesystem::path root_;
  std::string real_root_;
  std::unordered_map<std::string, bool> verdicts_;
};

}  // namespace

std::vector<CountFinding> crlf_findings(const LandingWalk& walk) {
  std::vector<CountFinding> findings;
  for (const WalkedFile& file : walk.files) {
    if (file.text.size() <= 1) continue;
    const std::size_t count = count_crlf_pairs(file.text);
    if (count > 0) findings.push_back({file.path, count});
  }
  return findings;
}

std::vector<std::string> nul_findings(const LandingWalk& walk) {
  std::vector<std::string> findings;
  for (const WalkedFile& file : walk.files) {
    if (file.text.find('\0') != std::string::npos) findings.push_back(file.path);
  }
  return findings;
}

std::vector<LineFinding> runbook_findings(const LandingWalk& walk) {
  std::vector<LineFinding> findings;
  // The walk lists runbooks as indexes into `files`, so reordering `files` after the walk would
  // make these point at other files.
  for (const std::size_t index : walk.runbooks) {
    const WalkedFile& file = walk.files[index];
    for_each_landing_line(file.text, [&](std::size_t number, std::string_view line) {
      for (const std::string_view mark : kHomeDirectoryMarks) {
        const std::size_t at = line.find(mark);
        if (at == std::string_view::npos) continue;
        findings.push_back({file.path, number,
                            std::string(first_characters(line.substr(at), kExcerptCharacters))});
        // One finding per line is enough, even when several marks occur in it.
        break;
      }
    });
  }
  // The runbooks come sorted by path and their lines in order, so the findings are sorted.
  return findings;
}

// Scans line by line, so a link split over two lines is not found. Targets come back without their
// '#' part and surrounding space.
std::vector<MarkdownLink> markdown_links(std::string_view text) {
  std::vector<MarkdownLink> links;
  bool fenced = false;
  for_each_landing_line(text, [&](std::size_t number, std::string_view line) {
    if (is_fence_line(line)) {
      // Either kind of mark flips the state, so a "~~~" line also ends a block begun with
      // backticks. A fence that is never closed hides the rest of the text.
      fenced = !fenced;
      return;
    }
    if (fenced) return;
    std::size_t at = 0;
    for (;;) {
      const std::size_t open = line.find("](", at);
      if (open == std::string_view::npos) return;
      const std::size_t start = open + 2;
      const std::size_t close = line.find(')', start);
      // With no ')' left, no later "](" on this line can be closed either.
      if (close == std::string_view::npos) return;
      // Advanced before the target is judged, so the `continue` below moves on. In "[a](b](c.md)
      // [d](e.md)" the first target runs from 4 to the ')' at 11, giving "b](c.md", and the search
      // resumes at 12.
      at = close + 1;
      std::string_view target = line.substr(start, close - start);
      // Without a '#', find gives npos and substr keeps the whole target. A target that is only an
      // anchor becomes empty and is skipped.
      target = trim_unicode(target.substr(0, target.find('#')));
      if (target.empty() || target.starts_with("http://") || target.starts_with("https://") ||
          target.starts_with("mailto:") || target.starts_with('/')) {
        continue;
      }
      links.push_back({number, std::string(target)});
    }
  });
  return links;
}

std::vector<LineFinding> doc_link_findings(const LandingWalk& walk) {
  std::vector<LineFinding> findings;
  if (walk.documents.empty()) return findings;
  // One resolver serves all documents, so its remembered verdicts are shared between them and end
  // with this call.
  LinkResolver resolver(walk.root);
  for (const std::size_t index : walk.documents) {
    const WalkedFile& file = walk.files[index];
    for (MarkdownLink& link : markdown_links(file.text)) {
      if (!resolver.resolves(file.path, link.target)) {
        // The target can be moved out because the resolver has already read it and the list of
        // links belongs to this loop.
        findings.push_back({file.path, link.line, std::move(link.target)});
      }
    }
  }
  // Documents come sorted by path and each one's links in line order, so the findings are sorted.
  return findings;
}

// Both problems are reported in one answer, CRLF first, so a tree holding both does not need two
// runs to learn of them.
std::optional<std::string> check_line_endings(const LandingWalk& walk) {
  const std::vector<CountFinding> crlf = crlf_findings(walk);
  const std::vector<std::string> nul = nul_findings(walk);
  std::string text;
  if (!crlf.empty()) {
    text +=
        "CRLF in tracked text — not landing (#521, #1082). This repo is LF-only (`.ps1` "
        "excepted), and a flip is invisible in review: it surfaces as a whole-file rewrite in the "
        "next projection, after it has landed.\n";
    for (const CountFinding& finding : crlf) {
      text +=
          "  " + finding.path + " — " + std::to_string(finding.count) + " CRLF line ending(s)\n";
    }
    text +=
        "A whole-file count usually means an editing step wrote `\\r\\n` — a heredoc, a "
        "PowerShell text pipe, or `git apply` in a lane, which sits outside the repo and so uses "
        "the GLOBAL `autocrlf` rather than this repo's `false`.\nRewrite the file(s) with LF and "
        "re-land.";
  }
  if (!nul.empty()) {
    // The CRLF part ends without a newline, so one is added only when that part was written.
    if (!text.empty()) text += "\n";
    text +=
        "NUL byte in tracked text — not landing (#1988). git can read a file holding one as "
        "binary and show no diff for it, so the edit drops out of review.\n";
    for (const std::string& path : nul) text += "  " + path + "\n";
    text += "Write the byte as an escape (`\\0` in Rust or TypeScript source) and re-land.";
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> check_runbook_portability(const LandingWalk& walk) {
  const std::vector<LineFinding> findings = runbook_findings(walk);
  if (findings.empty()) return std::nullopt;
  std::string text =
      "a runbook names one machine's home directory — not landing (#1006, #1082). An agent reads "
      "these as procedure, and it will be on a different machine:\n";
  for (const LineFinding& finding : findings) {
    text += "  " + finding.path + ":" + std::to_string(finding.line) + " — " + finding.text + "\n";
  }
  text += "Write the path relative to the repo, or name the variable that holds it.";
  return text;
}

std::optional<std::string> check_doc_links(const LandingWalk& walk) {
  const std::vector<LineFinding> findings = doc_link_findings(walk);
  if (findings.empty()) return std::nullopt;
  std::string text =
      "a markdown link points at a file that is not in this tree — not landing. A citation that "
      "does not resolve is worse than none: it reads as evidence that the target says "
      "something.\n";
  for (const LineFinding& finding : findings) {
    text += "  " + finding.path + ":" + std::to_string(finding.line) + " -> " + finding.text + "\n";
  }
  text += "Check the real filename (`ls docs/adr/`) rather than the slug you remember.";
  return text;
}

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const CorpusCheck* find_corpus_check(std::string_view name) {
  for (const CorpusCheck& check : CORPUS_CHECKS) {
    if (check.name == name) return &check;
  }
  return nullptr;
}

std::string corpus_check_names() {
  std::string text;
  for (const CorpusCheck& check : CORPUS_CHECKS) {
    if (!text.empty()) text += ", ";
    text += "`" + std::string(check.name) + "`";
  }
  return text;
}

CheckRun run_corpus_check(std::string_view name, const std::filesystem::path& root,
                          std::optional<LandingWalk>& walk) {
  const CorpusCheck* check = find_corpus_check(name);
  if (check == nullptr) {
    return {CheckRun::Result::kUnknown, "no varn-native check is named `" + std::string(name) +
                                            "`; the set is " + corpus_check_names()};
  }
  // Once the walk is filled, `root` is no longer consulted here; the caller must pass the same
  // root with the same walk.
  if (!walk) walk = walk_landing_corpus(root);
  auto finding = check->check(*walk);
  if (!finding) return {};
  return {CheckRun::Result::kFailed, std::move(*finding)};
}

}  // namespace varn::hygiene
