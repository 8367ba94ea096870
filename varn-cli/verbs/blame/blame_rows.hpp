#pragma once
// Blame's display rows and its three output shapes. The machine shapes are a contract: the
// porcelain rows `B` (the file) and `L` (one line), and one JSON document. They carry the
// author's key, never the local display name alone, since names differ between machines.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/blame/blame_engine.hpp"
#include "varn-work/position/author.hpp"

namespace varn::core {
class Engine;
}

namespace varn::cli {

struct BlameRow {
  std::size_t line = 0;  // 1-based, in the whole file
  std::string text;      // raw: caged only in the human shape
  std::optional<codec::ChangeId> change;
  std::optional<codec::Oid> version;
  std::optional<codec::PublicKey> author;
  std::string name;  // possibly empty
  std::string label;
  std::vector<std::string> flags;  // empty, or one of sealed, boundary, displaced
  bool operator==(const BlameRow&) const = default;
};

// One annotated line before it is looked up: its 1-based number, version and origin.
struct NumberedAttribution {
  std::size_t line = 0;
  codec::Oid version{};
  BlameOrigin origin = BlameOrigin::kOrigin;
};

// The attributions of [first, past), numbered from first + 1. The caller clamps the range.
std::vector<NumberedAttribution> number_blame_lines(std::span<const LineAttribution> lines,
                                                    std::size_t first, std::size_t past);

std::vector<BlameRow> build_blame_rows(std::span<const NumberedAttribution> numbered,
                                       std::span<const std::string> lines,
                                       const core::Engine& engine, const AuthorNames& names);

struct BlameOutcome {
  std::string path;  // with "/" separators
  std::optional<codec::ChangeId> change;
  codec::Oid version{};
  std::vector<std::string> flags;  // empty, or sealed or empty
  std::vector<BlameRow> rows;
  std::optional<std::string> human_text;  // the whole human text of a sealed or empty file
  std::optional<std::string> note;        // for standard error
};

std::string render_blame(const BlameOutcome& outcome, OutputMode mode);

// The outcome as a verb returns it.
OutcomePtr blame_outcome(BlameOutcome outcome);

// Appends a JSON array of strings, brackets included.
void write_json_string_array(std::span<const std::string> texts, std::string& out);

}  // namespace varn::cli
