/*
 * Writes and parses the cached forge view and picks the forge heads that may be read, by walking
 * the engine's version graph. Parsing takes the fields in the order the writer emits them and
 * gives up at the first mismatch, so a caller gets a whole record or nothing. Choosing heads first
 * gathers what landed main and the position reach, then classifies each version beyond that once,
 * and last walks each head again to accept it or pass it over. The engine is only read, and
 * nothing is kept between calls.
 */
#include "varn-ticket/forge_heads.hpp"

#include <fmt/format.h>

#include <deque>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-ticket/forge_checks.hpp"
#include "varn-ticket/ids.hpp"

namespace varn::ticket {

namespace {

// Only ASCII digits, at least one, within 64 bits.
std::optional<std::uint64_t> view_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product itself could wrap. After 1844674407370955161
    // a digit 5 gives exactly UINT64_MAX and passes, while for a digit 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The view file's reader: lines end in a line feed and are UTF-8; bundle bytes are counted.
class ViewCursor {
 public:
  explicit ViewCursor(codec::ByteView bytes) : bytes_(bytes) {}
  // The text handed back points into the caller's bytes and must not outlive them. Bytes after the
  // last line feed are not a line, so a file cut off in mid-line fails here.
  std::optional<std::string_view> line() {
    for (std::size_t i = pos_; i < bytes_.size(); ++i) {
      if (bytes_[i] != '\n') continue;
      const std::string_view text(reinterpret_cast<const char*>(bytes_.data()) + pos_, i - pos_);
      pos_ = i + 1;
      if (!codec::is_valid_utf8(text)) return std::nullopt;
      return text;
    }
    return std::nullopt;
  }
  std::optional<codec::Bytes> take(std::uint64_t count) {
    // Compared with what is left, not as pos_ + count, which could wrap for a huge length. pos_
    // never passes the size, so the subtraction cannot wrap.
    if (count > bytes_.size() - pos_) return std::nullopt;
    codec::Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
    pos_ += count;
    return out;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  codec::ByteView bytes_;
  std::size_t pos_ = 0;
};

// Takes the optional straight from line(), so a missing line and a wrong prefix end the same way.
std::optional<std::string_view> view_line_after(std::optional<std::string_view> line,
                                                std::string_view prefix) {
  if (!line || !line->starts_with(prefix)) return std::nullopt;
  return line->substr(prefix.size());
}

// The version and every version reached from it through parents; ids the graph does not hold
// are members but lead nowhere.
void forge_reach_from(const core::Engine& engine, const codec::Oid& start,
                      std::set<codec::Oid>& seen) {
  std::vector<codec::Oid> stack{start};
  while (!stack.empty()) {
    const codec::Oid id = stack.back();
    stack.pop_back();
    // The insert is the real visited test: a version with two children can be on the stack twice
    // before it is first popped.
    if (!seen.insert(id).second) continue;
    for (const codec::Oid& parent : engine.graph_parents(id)) {
      if (!seen.contains(parent)) stack.push_back(parent);
    }
  }
}

// The manifest of the version nearest to `head` (breadth first, parents in stored order) that
// `around` holds; empty when none is met or it has no manifest.
codec::ManifestMap merge_base_manifest(const core::Engine& engine,
                                       const std::set<codec::Oid>& around, const codec::Oid& head) {
  // Versions are marked when queued, so each is queued once. The head itself is looked at first,
  // and if two parents are both held, the one stored first supplies the manifest.
  std::deque<codec::Oid> queue{head};
  std::set<codec::Oid> seen{head};
  while (!queue.empty()) {
    const codec::Oid id = queue.front();
    queue.pop_front();
    if (around.contains(id)) return engine.graph_manifest_or_empty(id);
    for (const codec::Oid& parent : engine.graph_parents(id)) {
      if (seen.insert(parent).second) queue.push_back(parent);
    }
  }
  return {};
}

bool same_forge_entry(const codec::ManifestEntry& a, const codec::ManifestEntry& b) {
  // A change of visibility alone counts as a difference, even when the address is the same.
  return a.address == b.address && a.visibility == b.visibility;
}

// Whether the two manifests agree on every path outside `tickets`.
bool same_outside_tickets(const codec::ManifestMap& base, const codec::ManifestMap& head) {
  // This pass finds paths that the head dropped or changed; the second only has to find paths that
  // the head added.
  for (const auto& [path, entry] : base) {
    if (tickets_dir(path)) continue;
    const auto there = head.find(path);
    if (there == head.end() || !same_forge_entry(there->second, entry)) return false;
  }
  for (const auto& [path, entry] : head) {
    if (!tickets_dir(path) && !base.contains(path)) return false;
  }
  return true;
}

}  // namespace

codec::Bytes format_forge_view(const ForgeViewRecord& record) {
  std::vector<std::string> heads;
  heads.reserve(record.heads.size());
  for (const codec::Oid& head : record.heads) heads.push_back(codec::hex_encode(head));
  // With no heads the line is still written, as "heads" and one space.
  std::string text =
      fmt::format("{}\nurl {}\nat {}\nheads {}\nbundles {}\n", kForgeViewHeader, record.url,
                  record.at, fmt::join(heads, " "), record.bundles.size());
  codec::Bytes out(text.begin(), text.end());
  for (const codec::Bytes& bundle : record.bundles) {
    // The length line is what delimits a bundle, so a bundle may hold line feeds and nothing
    // separates it from the next length.
    const std::string length = fmt::format("{}\n", bundle.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), bundle.begin(), bundle.end());
  }
  return out;
}

std::optional<ForgeViewRecord> parse_forge_view(codec::ByteView bytes, std::string_view url) {
  ViewCursor in(bytes);
  // A missing line compares unequal to the header, so empty input is refused here too.
  if (in.line() != kForgeViewHeader) return std::nullopt;
  ForgeViewRecord record;
  const auto url_text = view_line_after(in.line(), "url ");
  if (!url_text) return std::nullopt;
  record.url = std::string(*url_text);
  const auto at_text = view_line_after(in.line(), "at ");
  if (!at_text) return std::nullopt;
  const auto at = view_decimal(*at_text);
  if (!at) return std::nullopt;
  record.at = *at;
  // The prefix leaves out the space, so the list parser gets the rest of the line with its leading
  // space.
  const auto heads_text = view_line_after(in.line(), "heads");
  if (!heads_text) return std::nullopt;
  auto heads = parse_key_list(*heads_text);
  if (!heads) return std::nullopt;
  for (const codec::PublicKey& key : *heads)
    record.heads.push_back(codec::Oid::from_array(key.span()));
  const auto count_text = view_line_after(in.line(), "bundles ");
  if (!count_text) return std::nullopt;
  const auto count = view_decimal(*count_text);
  if (!count) return std::nullopt;
  // Each bundle takes at least its length line, so the file's size bounds the loop.
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto length_text = in.line();
    if (!length_text) return std::nullopt;
    const auto length = view_decimal(*length_text);
    if (!length) return std::nullopt;
    auto bundle = in.take(*length);
    if (!bundle) return std::nullopt;
    record.bundles.push_back(std::move(*bundle));
  }
  // Bytes left after the last counted bundle make the whole view invalid.
  if (!in.at_end()) return std::nullopt;
  if (record.url != url) return std::nullopt;
  return record;
}

bool forge_view_fresh(std::uint64_t at, std::uint64_t now) {
  // The order test must come first, since the unsigned difference wraps: with `at` at UINT64_MAX
  // and `now` at 5 it would be 6 and pass as fresh.
  return at <= now && now - at <= kForgeViewFreshSeconds;
}

ForgeHeadsRead accept_forge_heads(const core::Engine& engine,
                                  const std::set<codec::PublicKey>& trusted,
                                  std::span<const codec::Oid> heads,
                                  const std::optional<codec::Oid>& landed_main,
                                  const std::optional<codec::Oid>& position) {
  std::set<codec::Oid> landed_reach;
  if (landed_main) forge_reach_from(engine, *landed_main, landed_reach);
  std::set<codec::Oid> position_reach;
  if (position) forge_reach_from(engine, *position, position_reach);
  // Both reaches count as already held, whichever of them later serves as the base.
  std::set<codec::Oid> held = landed_reach;
  held.insert(position_reach.begin(), position_reach.end());

  // New: what the heads reach beyond landed main and the position; a walk stops at held ground.
  std::set<codec::Oid> fresh;
  {
    std::vector<codec::Oid> stack(heads.begin(), heads.end());
    while (!stack.empty()) {
      const codec::Oid id = stack.back();
      stack.pop_back();
      // Parents the graph does not hold still enter the set, so they are classified and counted
      // like the rest.
      if (held.contains(id) || !fresh.insert(id).second) continue;
      for (const codec::Oid& parent : engine.graph_parents(id)) stack.push_back(parent);
    }
  }
  // Judged once per version, so heads that share history do not classify it again.
  std::set<codec::Oid> bad;
  for (const codec::Oid& version : fresh) {
    if (classify_forge_version(engine, trusted, version)) bad.insert(version);
  }

  // Landed main takes precedence over the position as the base, even when both are given.
  const std::set<codec::Oid>& base_reach = landed_main ? landed_reach : position_reach;
  const bool has_base = landed_main.has_value() || position.has_value();
  ForgeHeadsRead read;
  std::set<codec::Oid> read_set;
  for (const codec::Oid& head : heads) {
    // Such a head adds to neither count.
    if (held.contains(head)) continue;
    std::set<codec::Oid> reached;
    bool rejected = false;
    std::vector<codec::Oid> stack{head};
    while (!stack.empty() && !rejected) {
      const codec::Oid id = stack.back();
      stack.pop_back();
      // Anything outside `fresh` is held already, so the walk ends there.
      if (!fresh.contains(id) || !reached.insert(id).second) continue;
      rejected = bad.contains(id);
      for (const codec::Oid& parent : engine.graph_parents(id)) stack.push_back(parent);
    }
    if (rejected) continue;
    codec::ManifestMap base =
        has_base ? merge_base_manifest(engine, base_reach, head) : codec::ManifestMap{};
    // Landing the head brings whatever it holds outside `tickets` that main lacks, such as this
    // position's own unlanded changes it was built on.
    if (!same_outside_tickets(base, engine.graph_manifest_or_empty(head))) continue;
    // Merged only once the head has passed every test, so a rejected head's good versions count as
    // read only if an accepted head reaches them too. A set keeps shared versions from counting
    // twice.
    read_set.insert(reached.begin(), reached.end());
    read.changes.push_back({head, std::move(base)});
  }
  read.read_count = read_set.size();
  // Each version read is also in `fresh`, so this cannot go below zero. With three new versions,
  // two of them under accepted heads, the counts are 2 and 1.
  read.not_read_count = fresh.size() - read_set.size();
  return read;
}

}  // namespace varn::ticket
