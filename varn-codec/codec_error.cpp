/*
 * Turns a CodecError into text: the sentence users read, the structured debug form, the kind's
 * name and the short command-line code. The two longer forms visit the payload with one lambda per
 * alternative, so an alternative added to the variant does not compile until both handle it. The
 * name and the code are chosen by a switch over kind(), which relies on the enum and the variant
 * keeping the same order. The debug form passes its strings through debug_quote, which escapes
 * quotes, control characters, invisible characters and bytes that are not UTF-8.
 */
#include "varn-codec/codec_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>

namespace varn::codec {

namespace {

// Inherits from every lambda it is given and exposes all their call operators, so overload
// resolution picks the one matching the payload's type. The template arguments are deduced from
// the braces, which C++20 allows for an aggregate without a deduction guide.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Puts the separator between items only: an empty list gives an empty string and a single item
// comes back unchanged.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Quotes each item separately, so a comma inside a path cannot be taken for the end of an item.
// The items a and b give ["a", "b"], and an empty list gives [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

// Code points a reader cannot see or that reorder what follows: C1 controls, the format
// characters (soft hyphen, zero-width and bidirectional marks, byte-order mark, tags), the spaces
// other than the ASCII one, the line and paragraph separators, private use, noncharacters and the
// planes no character is assigned in. Quoted messages show them as escapes, so a name cannot hide
// or reverse its own text.
struct DebugQuoteRange {
  // Both ends are inclusive, so a single code point has first equal to last.
  std::uint32_t first;
  std::uint32_t last;
};
// Must stay sorted by first, with no overlaps, because debug_quote_hides finds its range by binary
// search. ASCII controls are absent since debug_quote escapes bytes below 0x80 itself.
constexpr DebugQuoteRange kDebugQuoteHidden[] = {
    {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},      {0x61c, 0x61c},
    {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},      {0x8e2, 0x8e2},
    {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
    {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xe000, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
    {0x2fa20, 0x2ffff}, {0x323b0, 0xe00ff}, {0xe01f0, 0x10ffff},
};

bool debug_quote_hides(std::uint32_t code) {
  // The mask drops the plane bits and the lowest bit, so 0xfffe, 0xffff, 0x1fffe and 0x1ffff all
  // match, and the table needs no entry for each plane.
  if ((code & 0xfffe) == 0xfffe) return true;  // the two noncharacters ending every plane
  // Finds the first range that starts after the code; only the range before it can contain the
  // code. For 0x200b that is 0x2000 to 0x200f, so it is hidden; 0x2010 lands on the same range but
  // lies past its end, so it is shown.
  const auto* it = std::upper_bound(
      std::begin(kDebugQuoteHidden), std::end(kDebugQuoteHidden), code,
      [](std::uint32_t c, const DebugQuoteRange& range) { return c < range.first; });
  // The begin test must come first: a code below the first range has no previous entry to look at.
  return it != std::begin(kDebugQuoteHidden) && code <= std::prev(it)->last;
}

}  // namespace

// Walks the text once, and each pass consumes either one byte or one whole valid sequence, so the
// loop ends on any input. Valid visible characters are copied through unchanged.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: its length from the lead byte, every continuation checked, no
    // overlong or surrogate form.
    std::size_t length = 0;
    std::uint32_t code = 0;
    // The lead byte gives the length and the top bits of the code. Bytes 0xc0 and 0xc1 could only
    // start overlong forms, 0xf5 and up would pass 0x10ffff, and 0x80 to 0xbf are continuations;
    // these leave length at 0 and so count as invalid.
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
      code = byte & 0x1f;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
      code = byte & 0x0f;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
      code = byte & 0x07;
    }
    // The length is compared with what is left before any continuation byte is read, so a sequence
    // cut off by the end of the text is invalid and not read past. Each continuation adds six
    // bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3f);
    }
    if (valid) {
      // Two-byte forms need no check here, as a lead of 0xc2 or more already gives at least 0x80.
      // Among the longer ones, ed a0 80 gives the surrogate 0xd800 and f4 90 80 80 gives 0x110000,
      // and both are refused.
      valid = !(length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) &&
              !(length == 4 && (code < 0x10000 || code > 0x10ffff));
    }
    if (!valid) {
      // Only the bad byte is consumed and decoding starts again at the next one, so a valid
      // character after it is still kept. A text ending in e2 82 gives \x{e2}\x{82}.
      out += fmt::format("\\x{{{:02x}}}", byte);
      ++i;
      continue;
    }
    if (debug_quote_hides(code)) {
      out += fmt::format("\\u{{{:x}}}", code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

// The view points into this error's own message, so it must not outlive the error. An empty result
// does not prove another kind, since a Backend message can be empty too.
std::string_view CodecError::backend_message() const {
  if (auto* b = get_if<codec_errors::Backend>()) return b->message;
  return {};
}

// std::visit needs every lambda to return the same type, here std::string.
std::string codec_error_display(const CodecError& error) {
  using namespace codec_errors;
  return std::visit(
      Overloaded{
          [](const NotFound& e) { return "object not found: " + oid_short_hex(e.oid); },
          [](const HeldUnreadable& e) {
            return fmt::format(
                "this repo holds object {} but cannot read its bytes — the loose file has gone or "
                "no longer decodes. Run `varn verify` to tell a missing file from a corrupt one",
                oid_short_hex(e.oid));
          },
          [](const Unauthorized& e) { return "not authorized to read " + oid_short_hex(e.oid); },
          [](const Embargoed& e) {
            // The time is printed as the stored number, with no conversion to a date.
            return fmt::format("content still embargoed until {}", e.reveal_at);
          },
          [](const Expired& e) { return fmt::format("grant expired at {}", e.expires_at); },
          [](const UnsupportedFormat& e) {
            // Both versions are std::uint8_t, which fmt prints as numbers and not as characters.
            std::string text = fmt::format(
                "unsupported format version v{} — upgrade varn (this build reads up to v{})",
                e.found, e.supported);
            // The unsupported_format factory leaves file empty and gets this short text. With a
            // file set, the text is wrapped with its name and the hint about damage.
            if (e.file.empty()) return text;
            return fmt::format(
                "{}: {}; if no newer varn has written this repository, the file is damaged", e.file,
                text);
          },
          [](const BadChangeSignature& e) {
            return fmt::format("change {} has a missing or invalid author signature",
                               oid_short_hex(e.version_id));
          },
          [](const Demotion& e) {
            std::string text = fmt::format(
                "refusing to demote visibility of {}: an attributes change would re-seal private "
                "content more readably; restore the .varnattributes rule, or re-run with "
                "`--allow-demote <path>` to demote deliberately",
                join(e.paths, ", "));
            // carried_from runs parallel to paths. If the sizes differ, the entries cannot be
            // paired by index, so only the general text is returned.
            if (e.carried_from.empty() || e.carried_from.size() != e.paths.size()) return text;
            std::vector<std::string> sources;
            std::vector<std::string> flags;
            for (std::size_t i = 0; i < e.paths.size(); ++i) {
              sources.push_back(
                  fmt::format("{} holds the bytes of {}", e.paths[i], e.carried_from[i]));
              std::string typed = e.paths[i];
              // Both "" and "." mean the root, where the path is already what the user would type.
              // From "src", "src/a.txt" becomes "a.txt" and "docs/b" becomes "../docs/b". The step
              // works on the text alone and does not touch the disk.
              if (!e.from_dir.empty() && e.from_dir != ".") {
                typed = std::filesystem::path(e.paths[i])
                            .lexically_relative(std::filesystem::path(e.from_dir))
                            .generic_string();
              }
              // One flag per path, joined with spaces below, so the suggestion covers every path
              // in a single run.
              flags.push_back("--allow-demote " + typed);
            }
            // The first line is the one every demotion gives; this one says what happened here.
            return text + fmt::format(
                              "\ntheir bytes are recorded under a stricter seal at another path, "
                              "and a move or a copy carries that seal with them "
                              "({}); to record them where they are now, re-run with `{}`, or move "
                              "them back — this refusal comes from that move or copy, not from a "
                              ".varnattributes change",
                              join(sources, ", "), join(flags, " "));
          },
          [](const MisSeal& e) {
            return fmt::format(
                "refusing to seal {} at the Internal tier: it matches a built-in secret-shaped "
                "name "
                "and resolves Internal only by fallthrough (no .varnattributes rule names it). "
                "Internal is the ANYONE-granted tier — a relay reads it by design — so this would "
                "be "
                "disclosure, not privacy. Name it in .varnattributes — `<path> restricted=<id>` to "
                "seal it to an identity, or `<path> internal` to consent — or re-run with "
                "`--allow-reveal <path>` to seal it Internal deliberately",
                join(e.paths, ", "));
          },
          [](const Lockout& e) {
            // The identity goes in twice: first as the one missing from the list, then as the
            // holder to add.
            return fmt::format(
                "refusing to seal {} to a restricted holder list that does not include you ({}): "
                "the "
                "content key would be filed for no one, so the signed version would be unreadable "
                "by "
                "everyone — the listed holders included, and you, the author — permanently. Add {} "
                "to the path's `restricted=` rule in .varnattributes to keep your own key, or "
                "re-run "
                "with `--allow-lockout <path>` to seal yourself out deliberately",
                join(e.paths, ", "), e.identity, e.identity);
          },
          [](const MalformedAttrs& e) {
            // Joined with semicolons, not commas, because each item is a message of its own with a
            // remedy in it.
            return fmt::format(
                "refusing to capture: .varnattributes has a rule varn cannot apply at {}. Such a "
                "rule "
                "decides nothing, so the path it was written to seal stops matching and falls "
                "through "
                "to the Internal tier — the ANYONE-granted tier a relay reads by design — and the "
                "rule written to seal that path is what ships it readable. Each line named carries "
                "its own remedy — there is no override, because a rule varn cannot apply carries "
                "no "
                "intent to consent to",
                join(e.lines, "; "));
          },
          [](const Publish& e) {
            return fmt::format(
                "refusing to publish {} to the anonymous world (its `.varnattributes` `published` "
                "rule reveals it to `@world`). Re-run with `--allow-publish <path>` to publish "
                "deliberately (a secret-shaped name needs `--allow-reveal <path>` too)",
                join(e.paths, ", "));
          },
          [](const SealWip& e) {
            return fmt::format(
                "refusing to finalize your described working change \"{}\": a bare `{}` would fold "
                "it onto `main` with no review — no PR would ever carry it, and it lands PR-less. "
                "Land it through review instead (`varn-first review` then `varn-first land`), or "
                "re-run with `--seal-wip` to seal it here deliberately",
                e.subject, e.verb);
          },
          [](const CustodyLocked&) {
            // Wrapped in std::string because a bare literal would make this lambda return a
            // pointer, and the visit would not compile.
            return std::string(
                "custody is passphrase-locked — set VARN_PASSPHRASE or run `varn unlock` (the "
                "session lasts until `varn lock`)");
          },
          [](const Backend& e) { return "backend error: " + e.message; },
      },
      error.payload());
}

std::string codec_error_debug(const CodecError& error) {
  using namespace codec_errors;
  // Taken from the kind table, so the dump and codec_error_kind_name cannot disagree. The lambdas
  // capture it by reference, which holds because the visit runs them before this function returns.
  std::string name(codec_error_kind_name(error.kind()));
  return std::visit(
      Overloaded{
          [&](const NotFound& e) { return name + "(" + oid_debug(e.oid) + ")"; },
          [&](const HeldUnreadable& e) { return name + "(" + oid_debug(e.oid) + ")"; },
          [&](const Unauthorized& e) { return name + "(" + oid_debug(e.oid) + ")"; },
          [&](const Embargoed& e) { return fmt::format("{}({})", name, e.reveal_at); },
          [&](const Expired& e) { return fmt::format("{}({})", name, e.expires_at); },
          [&](const UnsupportedFormat& e) {
            // Payloads with a single number or id use parentheses, as in Embargoed(99); named
            // fields use braces. The file is left out, so two errors that differ only in it give
            // the same text.
            return fmt::format("{} {{ found: {}, supported: {} }}", name, e.found, e.supported);
          },
          [&](const BadChangeSignature& e) { return name + "(" + oid_debug(e.version_id) + ")"; },
          [&](const Demotion& e) {
            // The sizes are not compared here as they are in the display, because the lists are
            // printed one after the other and not paired.
            if (e.carried_from.empty()) return name + " { paths: " + debug_list(e.paths) + " }";
            return name + " { paths: " + debug_list(e.paths) +
                   ", carried_from: " + debug_list(e.carried_from) + " }";
          },
          [&](const MisSeal& e) { return name + " { paths: " + debug_list(e.paths) + " }"; },
          [&](const Lockout& e) {
            return name + " { paths: " + debug_list(e.paths) +
                   ", identity: " + debug_quote(e.identity) + " }";
          },
          [&](const MalformedAttrs& e) { return name + " { lines: " + debug_list(e.lines) + " }"; },
          [&](const Publish& e) { return name + " { paths: " + debug_list(e.paths) + " }"; },
          [&](const SealWip& e) {
            // A subject of a "b" comes out as "a \"b\"", so its own quotes cannot end the field
            // early.
            return name + " { subject: " + debug_quote(e.subject) +
                   ", verb: " + debug_quote(e.verb) + " }";
          },
          [&](const CustodyLocked&) { return name; },
          [&](const Backend& e) { return name + "(" + debug_quote(e.message) + ")"; },
      },
      error.payload());
}

// Returns views of string literals, which stay valid for the whole run. The switch has no default,
// so a compiler that warns about unhandled enumerators can point out a new kind.
std::string_view codec_error_kind_name(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::NotFound:
      return "NotFound";
    case CodecErrorKind::HeldUnreadable:
      return "HeldUnreadable";
    case CodecErrorKind::Unauthorized:
      return "Unauthorized";
    case CodecErrorKind::Embargoed:
      return "Embargoed";
    case CodecErrorKind::Expired:
      return "Expired";
    case CodecErrorKind::UnsupportedFormat:
      return "UnsupportedFormat";
    case CodecErrorKind::BadChangeSignature:
      return "BadChangeSignature";
    case CodecErrorKind::Demotion:
      return "Demotion";
    case CodecErrorKind::MisSeal:
      return "MisSeal";
    case CodecErrorKind::Lockout:
      return "Lockout";
    case CodecErrorKind::MalformedAttrs:
      return "MalformedAttrs";
    case CodecErrorKind::Publish:
      return "Publish";
    case CodecErrorKind::SealWip:
      return "SealWip";
    case CodecErrorKind::CustodyLocked:
      return "CustodyLocked";
    case CodecErrorKind::Backend:
      return "Backend";
  }
  // Every enumerator returns above, so this is reached only with a value that is not one of them.
  return "Backend";
}

// The codes are listed and not derived from the kind names, because they do not all follow them:
// BadChangeSignature gives "bad_signature". Scripts can match on these strings, so renaming a kind
// should leave its code alone.
std::string_view codec_error_code(const CodecError& error) {
  switch (error.kind()) {
    case CodecErrorKind::NotFound:
      return "not_found";
    case CodecErrorKind::HeldUnreadable:
      return "held_unreadable";
    case CodecErrorKind::Unauthorized:
      return "unauthorized";
    case CodecErrorKind::Embargoed:
      return "embargoed";
    case CodecErrorKind::Expired:
      return "expired";
    case CodecErrorKind::UnsupportedFormat:
      return "unsupported_format";
    case CodecErrorKind::BadChangeSignature:
      return "bad_signature";
    case CodecErrorKind::Demotion:
      return "demotion";
    case CodecErrorKind::MisSeal:
      return "mis_seal";
    case CodecErrorKind::Lockout:
      return "lockout";
    case CodecErrorKind::MalformedAttrs:
      return "malformed_attrs";
    case CodecErrorKind::Publish:
      return "publish";
    case CodecErrorKind::SealWip:
      return "seal_wip";
    case CodecErrorKind::CustodyLocked:
      return "custody_locked";
    case CodecErrorKind::Backend:
      return "backend";
  }
  return "backend";
}

}  // namespace varn::codec
