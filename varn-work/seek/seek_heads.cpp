#include "varn-work/seek/seek_heads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

std::string multi_head_lines(std::span<const SeekHead> heads) {
  std::vector<const SeekHead*> sorted;
  sorted.reserve(heads.size());
  for (const SeekHead& head : heads) sorted.push_back(&head);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SeekHead* a, const SeekHead* b) { return a->id < b->id; });
  std::string out;
  for (const SeekHead* head : sorted) {
    std::string_view subject = head->description;
    if (const std::size_t feed = subject.find('\n'); feed != std::string_view::npos) {
      subject = subject.substr(0, feed);
      if (!subject.empty() && subject.back() == '\r') subject.remove_suffix(1);
    }
    if (!out.empty()) out += '\n';
    // A head's description comes from the host; it must not steer the reader's terminal.
    fmt::format_to(std::back_inserter(out), "  {}  {}", format_hex(head->id.span()).substr(0, 12),
                   needs_caging(subject) ? cage_control_chars(subject) : std::string(subject));
  }
  return out;
}

CliError multi_head_error(std::string_view spelling, std::span<const SeekHead> heads) {
  return cli_error(fmt::format("{} holds {} heads and this cache pins none; name one with --at "
                               "<id>:\n{}",
                               spelling, heads.size(), multi_head_lines(heads)),
                   "multi_head");
}

std::expected<void, CliError> refuse_multi_head(const Workspace& position,
                                                std::string_view spelling) {
  const std::vector<codec::Oid> ids = repo_heads(position);
  if (ids.size() <= 1) return {};
  std::vector<SeekHead> heads;
  heads.reserve(ids.size());
  for (const codec::Oid& id : ids) {
    heads.push_back({id, position.engine.graph_description(id).value_or(std::string())});
  }
  return std::unexpected(multi_head_error(spelling, heads));
}

}  // namespace varn::work
