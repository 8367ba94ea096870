#include "varn-cli/verbs/seek/seek_render.hpp"

#include <fmt/format.h>

#include <iterator>

#include "varn-cli/json.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// Paths, labels and hit lines may come from a peer; none of them may steer a terminal.
std::string seek_caged(std::string_view text) {
  return needs_caging(text) ? cage_control_chars(text) : std::string(text);
}

// A hit's text is the row's last field, so a TAB inside it splits nothing; any other control
// character could end the row early or fool a reader, and the field becomes "-".
std::string_view seek_porcelain_text(std::string_view text) {
  return has_unprintable(text) ? std::string_view("-") : text;
}

void seek_render_human(const SeekAnswer& answer, std::string& out) {
  auto sink = std::back_inserter(out);
  const bool prefixed = answer.at.size() >= 2;
  for (const SeekRow& row : answer.rows) {
    const std::string prefix = prefixed ? seek_caged(row.change.substr(0, 8)) + ":" : "";
    const std::string path = seek_caged(row.path);
    switch (answer.shape) {
      case HitShape::kNames:
        fmt::format_to(sink, "{}{}\n", prefix, path);
        break;
      case HitShape::kCounts:
        fmt::format_to(sink, "{}{}:{}\n", prefix, path, row.hits.size());
        break;
      case HitShape::kLines:
        if (row.hits.empty()) {
          fmt::format_to(sink, "{}{}\t{}\n", prefix, path, seek_caged(row.visibility));
          break;
        }
        for (const SeekHit& hit : row.hits) {
          fmt::format_to(sink, "{}{}:{}:{}{}\n", prefix, path, hit.line, seek_caged(hit.text),
                         hit.clipped ? "…" : "");
        }
        break;
    }
  }
  if (answer.rows.empty()) out += "nothing found\n";
  if (answer.skipped_sealed > 0) {
    fmt::format_to(sink, "({} sealed path(s) skipped — not readable by {})\n",
                   answer.skipped_sealed, seek_caged(answer.reader));
  }
  if (answer.truncated) fmt::format_to(sink, "(truncated: {} row(s) shown)\n", answer.rows.size());
  if (answer.freshness.kind == Freshness::Kind::kFromCache) {
    out += seek_fresh_note(answer.freshness.age);
    out += '\n';
  }
}

void seek_render_porcelain(const SeekAnswer& answer, std::string& out) {
  auto sink = std::back_inserter(out);
  for (const SeekRow& row : answer.rows) {
    fmt::format_to(sink, "P\t{}\t{}\t{}\n", porcelain_field(row.change),
                   porcelain_field(row.visibility), porcelain_field(row.path));
    switch (answer.shape) {
      case HitShape::kNames:
        break;
      case HitShape::kCounts:
        fmt::format_to(sink, "N\t{}\n", row.hits.size());
        break;
      case HitShape::kLines:
        for (const SeekHit& hit : row.hits) {
          fmt::format_to(sink, "{}\t{}\t{}\n", hit.clipped ? "C" : "T", hit.line,
                         seek_porcelain_text(hit.text));
        }
        break;
    }
  }
  fmt::format_to(sink, "S\t{}\t{}\n", answer.skipped_sealed, answer.truncated ? "truncated" : "-");
}

void seek_json_row(const SeekRow& row, HitShape shape, std::string& out) {
  out += "{\"change\":";
  write_json_string(row.change, out);
  out += ",\"path\":";
  write_json_string(row.path, out);
  out += ",\"visibility\":";
  if (row.visibility == "-") {
    out += "null";
  } else {
    write_json_string(row.visibility, out);
  }
  out += ",\"hits\":[";
  if (shape == HitShape::kLines) {
    bool first = true;
    for (const SeekHit& hit : row.hits) {
      if (!first) out += ',';
      first = false;
      out += "{\"line\":";
      write_json_u64(hit.line, out);
      out += ",\"text\":";
      write_json_string(hit.text, out);
      if (hit.clipped) out += ",\"clipped\":true";
      out += '}';
    }
  }
  out += ']';
  if (shape == HitShape::kCounts) {
    out += ",\"hit_count\":";
    write_json_u64(row.hits.size(), out);
  }
  out += '}';
}

class SeekAnswerOutcome : public Outcome {
 public:
  explicit SeekAnswerOutcome(SeekAnswer answer) : answer_(std::move(answer)) {}
  std::string render(OutputMode mode) const override { return render_seek_answer(answer_, mode); }

 private:
  SeekAnswer answer_;
};

}  // namespace

std::string seek_fresh_note(std::uint64_t age) {
  return fmt::format(
      "(answered from a cache refreshed {} s ago, inside --fresh; --fresh 0 refreshes)", age);
}

std::string seek_answer_json(const SeekAnswer& answer) {
  std::string out = json_document_start();
  out += ",\"target\":{\"kind\":";
  write_json_string(seek_target_kind_text(answer.kind), out);
  // A URL's password never reaches the output, whoever built the answer.
  out += ",\"spelling\":";
  write_json_string(seek_shown_url(answer.spelling), out);
  out += ",\"resolved\":";
  write_json_string(seek_shown_url(answer.resolved), out);
  if (const auto clock = answer.freshness.refreshed_clock()) {
    out += ",\"refreshed\":";
    write_json_u64(*clock, out);
  }
  out += "},\"at\":[";
  for (std::size_t i = 0; i < answer.at.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(answer.at[i], out);
  }
  out += "],\"rows\":[";
  for (std::size_t i = 0; i < answer.rows.size(); ++i) {
    if (i > 0) out += ',';
    seek_json_row(answer.rows[i], answer.shape, out);
  }
  out += "],\"skipped_sealed\":";
  write_json_u64(answer.skipped_sealed, out);
  out += ",\"truncated\":";
  write_json_bool(answer.truncated, out);
  out += '}';
  return out;
}

std::string render_seek_answer(const SeekAnswer& answer, OutputMode mode) {
  std::string out;
  switch (mode) {
    case OutputMode::kJson:
      out = seek_answer_json(answer);
      out += '\n';
      break;
    case OutputMode::kPorcelain:
      seek_render_porcelain(answer, out);
      break;
    case OutputMode::kHuman:
      seek_render_human(answer, out);
      break;
  }
  return out;
}

OutcomePtr seek_answer_outcome(SeekAnswer answer) {
  return std::make_unique<SeekAnswerOutcome>(std::move(answer));
}

}  // namespace varn::cli
