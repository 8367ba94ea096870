/*
 * Builds the texts that answer who holds a grant for a path, what is held back from unregistered
 * senders, and whether a path is embargoed. Each function only formats the rows or values it is
 * given and returns a string, reading neither a store nor the clock. Both held-back listings are
 * mapped to one row shape and share a table writer, differing in their wording alone. Names, paths
 * and reasons have control characters caged before they enter the text.
 */
#include "varn-work/render/grant_listings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "varn-work/render/policy_text.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

std::string shown_path(const std::filesystem::path& path) {
  return cage_control_chars(to_slash_path(path));
}

// Borrows its strings from the caller's rows, so it must not outlive them. Both users build the
// listing and return a finished string while those rows are still alive.
struct HeldRow {
  const std::string* key;
  const std::string* oid;
  std::uint64_t received;
};

// An empty list gives the none text alone, without table or hint. The count line is a format
// string known only at run time, so it must hold a placeholder that fits the row count; a
// malformed one makes fmt throw.
std::string held_listing(std::span<const HeldRow> rows, std::string_view none,
                         std::string_view count_line, std::string_view heading,
                         std::string_view hint) {
  if (rows.empty()) return std::string(none);
  std::string out = fmt::format(fmt::runtime(count_line), rows.size());
  out += '\n';
  out += pad_right(heading, 64) + " " + pad_right("oid", 64) + " received\n";
  out += std::string(150, '-') + "\n";
  for (const HeldRow& r : rows) {
    // Caging comes before padding so that the width is measured on the text as shown. A value
    // longer than 64 characters is not cut and pushes its row's later columns to the right.
    out += pad_right(cage_control_chars(*r.key), 64) + " " +
           pad_right(cage_control_chars(*r.oid), 64) + " " + format_utc_datetime(r.received) + "\n";
  }
  out += '\n';
  out += hint;
  return out;
}

}  // namespace

std::string render_grant_status(const std::filesystem::path& path,
                                std::span<const GrantAuditRow> rows,
                                const KeyFormatter& grantor_name) {
  if (rows.empty()) return fmt::format("no grants found for {}\n", shown_path(path));
  // Sorting pointers leaves the caller's rows in their own order and copies no strings.
  std::vector<const GrantAuditRow*> sorted;
  for (const auto& r : rows) sorted.push_back(&r);
  // Oldest first, then by grantee; the stable sort keeps grants equal in both in the order they
  // were given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (a->granted_at != b->granted_at) return a->granted_at < b->granted_at;
    return a->grantee < b->grantee;
  });
  std::string out = fmt::format("grants for {}:\n\n", shown_path(path));
  out += pad_right("grantee", 16) + " " + pad_right("granted_at", 24) + " " + pad_right("via", 6) +
         " grantor\n";
  out += std::string(72, '-') + "\n";
  for (const GrantAuditRow* r : sorted) {
    // An all-zero grantor marks a grant from a file, for which the name formatter is not called.
    // Any other grantor needs a callable formatter, since an empty std::function throws when
    // called.
    const bool from_file = r->grantor.is_zero();
    out += pad_right(cage_control_chars(r->grantee), 16) + " " +
           pad_right(format_utc_datetime(r->granted_at), 24) + " " +
           pad_right(from_file ? "file" : "relay", 6) + " " +
           (from_file ? std::string("(file)") : cage_control_chars(grantor_name(r->grantor))) +
           "\n";
  }
  return out;
}

std::string render_quarantined_grants(std::span<const QuarantinedGrantRow> rows) {
  std::vector<HeldRow> held;
  for (const auto& r : rows) held.push_back({&r.sender, &r.oid, r.received});
  return held_listing(held, "no quarantined grants\n", "{} quarantined grant(s):\n",
                      "sender (pubkey hex)",
                      "run `varn grants --trust <pubkey-hex>` to register a sender and re-apply "
                      "their grants\n");
}

std::string render_held_burns(std::span<const HeldBurnRow> rows) {
  std::vector<HeldRow> held;
  for (const auto& r : rows) held.push_back({&r.burner, &r.oid, r.received});
  return held_listing(held, "no quarantined purge requests\n", "{} held burn request(s):\n",
                      "burner (pubkey hex)",
                      "these bytes are still held here. `varn purges --trust <pubkey-hex>` "
                      "registers the burner as a peer and DESTROYS them; `varn purges --discard "
                      "<pubkey-hex>` drops the request and keeps them\n");
}

std::string render_embargo_status(const std::filesystem::path& path,
                                  const codec::Visibility& sealed_visibility, std::uint64_t now) {
  if (!sealed_visibility.is_embargoed()) {
    return fmt::format("{}: not embargoed\n", shown_path(path));
  }
  const std::uint64_t reveal = sealed_visibility.reveal_at();
  // The reveal second itself already counts as revealed: with a reveal at 1700000000, a now of
  // 1699999999 is still embargoed and 1700000000 is not.
  if (now >= reveal) return fmt::format("{}: revealed\n", shown_path(path));
  return fmt::format("{}: embargoed until {} ({})\n", shown_path(path), reveal,
                     format_utc_datetime(reveal));
}

std::string embargo_claim_warning(const EmbargoSource& source) {
  // Both branches qualify an answer that involves the change tree. An answer taken from the seal
  // alone matches neither and yields an empty string, so a caller can append the result
  // unconditionally.
  if (const auto* claims = std::get_if<EmbargoTreeClaims>(&source)) {
    return fmt::format(
        "  warning: the recorded change tree claims {} for this path, and the seal\n"
        "  says otherwise. The answer above is the seal's, because that is the field\n"
        "  `sealed::open`'s embargo gate reads. A tree entry's visibility rides under\n"
        "  no signature, so an ingested tree is trusted rather than verified (#1581).\n",
        cage_control_chars(policy_display(claims->tree_visibility)));
  }
  if (const auto* only = std::get_if<EmbargoTreeOnly>(&source)) {
    return fmt::format(
        "  source: the recorded change tree, NOT the seal — {}\n"
        "  Not a guarantee: the embargo gate reads the seal's own visibility, and\n"
        "  nothing enforces that the two agree on a tree that arrived from a peer\n"
        "  (#1581). `varn verify` tells a missing object from a corrupt one.\n",
        cage_control_chars(only->reason));
  }
  return {};
}

}  // namespace varn::work
