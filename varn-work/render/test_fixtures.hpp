/*
 * Builds ids, byte buffers, path changes and delta rows with fixed values, so that expected output
 * can be written by hand. change feeds both row builders, text_row and rung_row, and delta_of
 * wraps finished rows in a Delta with a matching tally.
 */
#pragma once
// Small fixtures shared by the renderer tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/hunks.hpp"

namespace varn::work::testing {

// An id whose bytes all equal `fill`, with `first` in byte 0: 0xab, 0 gives "ab000000…".
template <class Id>
Id make_id(std::uint8_t first, std::uint8_t fill = 0) {
  Id id;
  // Fills before byte 0 is set, since the loop covers that byte too.
  for (auto& b : id.bytes) b = fill;
  id.bytes[0] = first;
  return id;
}
inline codec::Oid oid(std::uint8_t first, std::uint8_t fill = 0) {
  return make_id<codec::Oid>(first, fill);
}
inline codec::PublicKey key(std::uint8_t first, std::uint8_t fill = 0) {
  return make_id<codec::PublicKey>(first, fill);
}
inline codec::ChangeId change_id(std::uint8_t first, std::uint8_t fill = 0) {
  return make_id<codec::ChangeId>(first, fill);
}

// `n` spaces: column padding spelled out in expected output.
inline std::string sp(std::size_t n) {
  return std::string(n, ' ');
}

inline std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

inline PathChange change(std::string path, DeltaClass cls = DeltaClass::kModified,
                         codec::Visibility vis = codec::Visibility::internal()) {
  PathChange c;
  c.path = std::move(path);
  c.delta_class = cls;
  c.visibility = std::move(vis);
  c.address = oid(0xab, 0x11);
  return c;
}

// A readable row drawn as lines: the two texts, split and diffed.
inline DeltaRow text_row(std::string path, std::string_view old_text, std::string_view new_text,
                         DeltaClass cls = DeltaClass::kModified) {
  DeltaRow row;
  row.change = change(std::move(path), cls);
  // An added row keeps its default old side and a deleted row its default new side; other classes,
  // renames included, get both.
  if (cls != DeltaClass::kAdded) row.old_side = DeltaSide::readable(bytes(old_text), oid(0x01));
  if (cls != DeltaClass::kDeleted) row.new_side = DeltaSide::readable(bytes(new_text), oid(0x02));
  row.old_lines = split_lines(old_text);
  row.new_lines = split_lines(new_text);
  // Diffs the split lines, in which a missing final newline leaves no trace: "a\n" and "a" give no
  // hunks.
  row.rung = LinesRung{diff_edit_script(row.old_lines, row.new_lines).value()};
  return row;
}

inline DeltaRow rung_row(std::string path, ContentRung rung) {
  DeltaRow row;
  row.change = change(std::move(path));
  // Neither side is readable here, so a test whose expected text depends on bytes or sizes must
  // replace them.
  row.old_side = DeltaSide::sealed(oid(0xc0, 0x01));
  row.new_side = DeltaSide::burned(oid(0xd0, 0x02));
  row.rung = std::move(rung);
  return row;
}

inline Delta delta_of(std::vector<DeltaRow> rows) {
  Delta d;
  // The tally has to be taken before the rows are moved out on the next line.
  d.tally = disclosure_tally(rows);
  d.rows = std::move(rows);
  return d;
}

}  // namespace varn::work::testing
