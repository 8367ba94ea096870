/*
 * Turns operation-log records into report text about the hosts that were sent the bytes.
 * collect_disclosures reduces the records to distinct hosts and a count of nameless ones;
 * ask_retention queries one host and hands the answer to classify_retention, which does no network
 * work and gives a failure a class of its own. render_retention_report takes host and class pairs
 * plus the nameless count, and retention_line words each pair. No state is kept between calls.
 */
#include "varn-work/sync/retention.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-codec/plain_text.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// The host a disclosure record names after its kind's prefix, or none.
std::optional<std::string_view> retention_named_host(const core::OpRecord& record) {
  // Any kind but "push" gets the propose prefix, so the caller must filter the kinds first.
  const std::string_view prefix = record.kind == "push" ? "push → " : "propose → ";
  // Held as a view so that substr below makes no temporary string: the returned host points into
  // the record's description and is valid only as long as that text.
  const std::string_view description = record.description;
  if (!description.starts_with(prefix)) return std::nullopt;
  const std::string_view host = codec::trim_white_space(description.substr(prefix.size()));
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

Disclosures collect_disclosures(std::span<const core::OpRecord> records) {
  Disclosures out;
  for (const core::OpRecord& record : records) {
    if (!record.barrier || (record.kind != "push" && record.kind != "propose")) continue;
    const auto host = retention_named_host(record);
    if (!host) {
      ++out.unnamed;
      continue;
    }
    // Hosts are compared as exact trimmed text, so two spellings of one address stay two entries.
    // The linear search keeps first-seen order.
    if (std::find(out.hosts.begin(), out.hosts.end(), *host) == out.hosts.end()) {
      out.hosts.emplace_back(*host);
    }
  }
  return out;
}

RetentionClass classify_retention(const std::expected<RelayInfo, std::string>& answer) {
  RetentionClass out;
  if (answer) {
    // Tested before the window: a non-forge that sends 7 days is still kRelay, with days left at
    // 0.
    if (!answer->forge) {
      out.kind = RetentionClass::Kind::kRelay;
    } else if (answer->backup_retention_days) {
      out.kind = RetentionClass::Kind::kForgeWindow;
      out.days = *answer->backup_retention_days;
    } else {
      out.kind = RetentionClass::Kind::kForgeNoWindow;
    }
    return out;
  }
  out.kind = RetentionClass::Kind::kCouldNotAsk;
  const std::string& text = answer.error();
  if (text.empty()) {
    out.reason = "no answer";
  } else {
    std::size_t pos = 0;
    // "  timed out after 5 s \r\nsecond line" becomes "timed out after 5 s". A blank first line
    // leaves the reason empty, even when text follows it.
    out.reason = std::string(codec::trim_white_space(codec::next_line(text, pos)));
  }
  return out;
}

RetentionClass ask_retention(GrantClient& client, std::string_view host) {
  return classify_retention(client.client_info_within(host, kRetentionAskSeconds));
}

std::string retention_line(const RetentionClass& retention) {
  switch (retention.kind) {
    case RetentionClass::Kind::kForgeWindow:
      return fmt::format(
          "FORGE — when a signed purge reaches this forge on a sync and the forge honors it, it "
          "deletes its copy of the bytes; the operator's backups retain the rows naming the "
          "object, its content key among them if it was published, for up to {} days. A restore "
          "replays the revocation journal, so those rows cannot re-enter a running forge.",
          retention.days);
    case RetentionClass::Kind::kForgeNoWindow:
      return "FORGE — when a signed purge reaches this forge on a sync and the forge honors it, "
             "it deletes its copy of the bytes; UNKNOWN RETENTION: this forge advertises no "
             "window, so how long its operator's backups keep the rows naming the object cannot "
             "be known from here.";
    case RetentionClass::Kind::kRelay:
      return "relay — bounded by cooperation only (above); it holds no backups to advertise.";
    case RetentionClass::Kind::kCouldNotAsk:
      break;
  }
  // The reason is a host's or the network's text: it may carry anything.
  return fmt::format(
      "COULD NOT ASK ({}) — if this host is a forge, its operator's media may keep a copy for a "
      "window this burn could not learn. Re-check with `varn remote info`.",
      cage_control_chars(retention.reason));
}

std::string render_retention_report(std::span<const std::pair<std::string, RetentionClass>> hosts,
                                    std::size_t unnamed) {
  std::string out;
  if (!hosts.empty()) {
    out += fmt::format("  disclosed to {} host(s) — each bounds the destruction differently:\n",
                       hosts.size());
    for (const auto& [host, retention] : hosts) {
      out += fmt::format("    {} — {}\n", cage_control_chars(net::url_for_display(host)),
                         retention_line(retention));
    }
  }
  // Independent of the host list: with no hosts and one nameless record, this warning is the whole
  // section.
  if (unnamed != 0) {
    out += fmt::format(
        "  ⚠ {} recorded push(es) do not name their host, so no retention window could be "
        "checked for them. If any went to a forge, its operator's media may still hold a copy.\n",
        unnamed);
  }
  return out;
}

}  // namespace varn::work
