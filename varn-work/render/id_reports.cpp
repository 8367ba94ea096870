/*
 * Turns finished report data into the text a user reads after a key rotation, an edit or a buoy
 * lookup. Nothing is decided or stored here: text is appended in reading order to one string,
 * which is returned or belongs to the caller. Names, roles, reasons and paths pass through a cage
 * function on their way into prose, so a control character in them shows as a visible symbol,
 * while the values inside the pasted peer command are shell-quoted instead. Key names and
 * retirement notes come from callbacks supplied by the caller.
 */
#include "varn-work/render/id_reports.hpp"

#include <fmt/format.h>

#include "varn-work/render/shell_words.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// Eight hex digits, enough to recognise a version in a report; an id starting with the bytes ab cd
// cd cd prints as abcdcdcd.
std::string short_version(const codec::Oid& id) {
  return render_detail::hex8(id.span());
}

// Keeps the order of the keys and does not drop duplicates. The formatter's result is caged here,
// so callers can pass name_of as it is.
std::string attester_names(const std::vector<codec::PublicKey>& keys, const KeyFormatter& name_of) {
  std::vector<std::string> names;
  for (const auto& k : keys) names.push_back(cage_received_text(name_of(k)));
  return render_detail::join(names, ", ");
}

}  // namespace

// Works from top to bottom: new key, archived key, re-grant results, then the numbered steps. The
// re-grant part prints even when it is empty, so the user learns that nothing had to be re-issued;
// the skip lines and the mailmap step appear only when they apply.
std::string render_rotate_report(const RotateReport& r) {
  const std::string name = cage_control_chars(r.name);
  std::string out = fmt::format("rotated identity keypair for {}\n", name);
  out += fmt::format("  new public key: {}\n", cage_control_chars(r.public_key));
  out += fmt::format(
      "  old key archived at {} — archived, not deleted; copy it back over .varn/id to roll "
      "back\n",
      cage_control_chars(render_detail::lossy_path(r.archived_key)));
  // Collected while the bundles are listed, so one warning after the list serves for them all.
  // With expiries 1700000000, none and 5, two lines carry a time and the warning prints once.
  bool any_expiry = false;
  if (r.bundles.empty()) {
    out += "  re-grant wave: nothing to re-issue (no live grants held by this identity)\n";
  } else {
    out += fmt::format("  re-grant wave: {} bundle(s), skip-expired honored (#20):\n",
                       r.bundles.size());
    for (const RegrantBundle& b : r.bundles) {
      const std::string path = cage_control_chars(render_detail::lossy_path(b.path));
      // Presence decides, not the value: a stored 0 would still be printed and still raise the
      // warning. The number is shown as stored, not turned into a date.
      if (b.expires_at) {
        any_expiry = true;
        out += fmt::format("    {}  (original grant expires at {})\n", path, *b.expires_at);
      } else {
        out += fmt::format("    {}\n", path);
      }
    }
  }
  if (any_expiry) {
    out +=
        "  warning: expiry does not travel in a file bundle (#368). The expiries above are\n"
        "    recorded only in THIS machine's manifest; the machine that applies such a\n"
        "    re-grant records no expiry (tag-1 limitation, #352) — the applied copy is\n"
        "    effectively unexpiring. If the expiry must be enforced where the grant is\n"
        "    consumed, have the original grantor re-issue it with `varn grant --relay`\n"
        "    (the only wire that enforces expiry, #20).\n";
  }
  if (r.expired_skipped != 0) {
    out += fmt::format("  skipped {} expired grant(s) — rotation never revives a lapsed grant\n",
                       r.expired_skipped);
  }
  if (r.unheld_skipped != 0) {
    out +=
        fmt::format("  skipped {} grant(s) whose key this repo does not hold\n", r.unheld_skipped);
  }
  out += "\nnext steps:\n";
  // Counted at run time because the mailmap step is optional: the last step is number 4 without it
  // and 5 with it. Each numbered line must use step++ exactly once.
  int step = 1;
  out += fmt::format(
      "  {}. peers must re-verify you out-of-band, then replace the old key (paste-ready):\n",
      step++);
  // Takes the raw name and key, not the caged copies, because the command must carry the exact
  // values. Quoting keeps each of them one shell word: o'neil becomes 'o'\''neil', and a key with
  // blanks stays a single argument.
  out += fmt::format("       varn peer add {} {}\n", paste_ready_word(r.name),
                     paste_ready_word(r.public_key));
  if (!r.mailmap_lines.empty()) {
    out += fmt::format(
        "  {}. tell THIS repo the two keys are one author, or `varn log`, `varn blame` and\n",
        step++);
    out +=
        "     `varn shortlog` will show you as two people from here on. Append to\n"
        "     .varn/mailmap:\n";
    out += r.mailmap_lines;
    out +=
        "     Both lines — an entry for the archived key alone leaves the new key on your\n"
        "     ambient identity and merges nothing. `varn shortlog -e` prints the keys of\n"
        "     anyone you still see twice. ⚠ The file is DISPLAY grouping, local to this\n"
        "     repo and never pushed; it reaches no signature check, grant or custody\n"
        "     decision. Your peers each write their own — it does not travel.\n";
  }
  out += fmt::format(
      "  {}. carry each re-grant bundle to your other machine(s) running this identity:\n", step++);
  out += "       varn apply <bundle>   then `varn surface`\n";
  out +=
      fmt::format("  {}. push so relays and peers see activity signed by the new key:\n", step++);
  out += "       varn push\n";
  out += fmt::format(
      "  {}. maroon the old key: it still opens everything it could read. If it may be\n", step++);
  out +=
      "     compromised, re-seal that content (`varn maroon <path> <peer>` per revoked\n"
      "     reader, `varn burn <path>` for a leaked secret), then move the archived key\n"
      "     offline once you no longer need the rollback.\n";
  return out;
}

std::string render_edit_report(const EditReport& r) {
  const std::string version = short_version(r.version);
  // Four bytes give eight letters, one per half byte, so a change never looks like a hex version:
  // 01 23 23 23 reads klmnmnmn.
  const std::string change = codec::letters_encode(std::span(r.change.bytes).first(4));
  return fmt::format(
      "editing change {} — reopened version {} as the working change\n"
      "  finalize (`varn new`) to supersede {} with your amended version; `varn undo` walks "
      "this back\n",
      change, version, version);
}

// Appends one line per note, in the order the source returns them, and leaves out untouched when
// there are none. The indent is the caller's, so the same lines can sit under a resolved buoy or
// one level deeper under a candidate.
void render_retirement_lines(const RetirementSource& retirements, const codec::Oid& version,
                             std::string_view indent, const KeyFormatter& name_of,
                             std::string& out) {
  for (const RetirementNote& r : retirements(version)) {
    // An empty reason drops the colon and the quotes as well, so the line reads "retired by c —
    // still resolves".
    const std::string note =
        r.reason.empty() ? std::string() : ": \"" + cage_received_text(r.reason) + "\"";
    out += fmt::format(
        "{}retired by {}{} — still resolves; a retirement annotates, it does not withdraw "
        "(ADR 0025)\n",
        indent, cage_received_text(name_of(r.signer)), note);
  }
}

// Handles one alternative of the variant per branch. Retirement lines directly follow the version
// they belong to, which is how a reader knows which candidate they annotate.
std::string render_buoy_report(const BuoyReport& report, const KeyFormatter& name_of,
                               const RetirementSource& retirements) {
  std::string out;
  if (const auto* r = std::get_if<BuoyResolvedReport>(&report)) {
    out += fmt::format("buoy ({}): {} — attested by {}\n", cage_received_text(r->role),
                       short_version(r->buoy), attester_names(r->attesters, name_of));
    render_retirement_lines(retirements, r->buoy, "  ", name_of, out);
  } else if (const auto* a = std::get_if<BuoyAmbiguousReport>(&report)) {
    const std::string role = cage_received_text(a->role);
    out +=
        fmt::format("ambiguous: {} is attested on {} concurrent changes — attest one to resolve:\n",
                    role, a->candidates.size());
    for (const BuoyCandidateReport& c : a->candidates) {
      out += fmt::format("  {} (attested by {})\n", short_version(c.version),
                         attester_names(c.attesters, name_of));
      render_retirement_lines(retirements, c.version, "    ", name_of, out);
    }
    out += fmt::format("  run `varn attest <id> {}` to pin one as the buoy\n", role);
  } else {
    // The two other alternatives are ruled out by now, so std::get finds the one it asks for. A
    // new alternative in BuoyReport would land here and throw, and needs its own branch above.
    out += fmt::format("no buoy for role '{}'\n",
                       cage_received_text(std::get<BuoyNoneReport>(report).role));
  }
  return out;
}

}  // namespace varn::work
