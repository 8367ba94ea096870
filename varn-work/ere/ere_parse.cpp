/*
 * Turns the text of an extended regular expression into a tree of nodes, or into one error
 * message. A single loop reads left to right and keeps a stack of open alternations; an atom or a
 * closed group is appended to the node arena, its index joins the innermost open sequence, and a
 * quantifier standing right behind it wraps it in a repeat node. The parsing methods share one
 * read position, so each relies on where the one before it stopped. A parser object serves one
 * pattern, because its tree is moved out at the end.
 */
#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "varn-work/ere/ere_tree.hpp"

namespace varn::work {
namespace {

std::unexpected<EreError> ere_refuse(std::string message) {
  return std::unexpected(EreError{std::move(message)});
}

bool ere_is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A byte of a backwards range is shown as the character with that code point, so a byte of 0x80
// and above reads as its Latin-1 letter and the message stays valid UTF-8.
std::string ere_byte_as_char(std::uint8_t b) {
  std::string out;
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    // Two-byte UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

class EreParser {
 public:
  explicit EreParser(std::string_view pattern) : pat_(pattern) {}

  std::expected<EreTree, EreError> run() {
    // One open alternation per '(' not yet closed, the whole pattern's at the bottom: nesting
    // depth lives here, not on the call stack.
    std::vector<EreAlternation> open;
    // An alternation starts with one empty sequence, so `open.back().back()` exists before
    // anything is read, and "()" or an empty branch needs no special case.
    open.emplace_back(1);
    while (true) {
      if (pos_ == pat_.size()) {
        if (open.size() > 1) {
          // The number shown is the pattern's length, where the missing ')' was noticed: "(ab"
          // reports 3.
          return ere_refuse(fmt::format("unmatched '(' at character {}", pat_.size()));
        }
        break;
      }
      const char c = pat_[pos_];
      if (c == '|') {
        ++pos_;
        // Going straight back to the loop skips the quantifier step, so the '?' of "a|?" reaches
        // `parse_atom` and is refused there.
        open.back().emplace_back();
        continue;
      }
      if (c == '(') {
        ++pos_;
        open.emplace_back(1);
        continue;
      }
      if (c == ')') {
        if (open.size() == 1) {
          return ere_refuse(fmt::format("unmatched ')' at character {}", pos_ + 1));
        }
        ++pos_;
        EreNode group;
        group.kind = EreKind::kGroup;
        // The finished group leaves the stack before its node is added, so that its index lands in
        // the sequence that was being read when the '(' came.
        group.group = std::move(open.back());
        open.pop_back();
        open.back().back().push_back(add(std::move(group)));
      } else {
        auto atom = parse_atom();
        if (!atom) return std::unexpected(std::move(atom.error()));
        open.back().back().push_back(add(std::move(*atom)));
      }
      // The index just pushed guarantees that the sequence has a last node to repeat.
      if (auto q = parse_quantifier(open.back().back()); !q) {
        return std::unexpected(std::move(q.error()));
      }
    }
    tree_.top = std::move(open.front());
    return std::move(tree_);
  }

 private:
  std::uint32_t add(EreNode node) {
    tree_.nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
  }

  std::expected<EreNode, EreError> parse_atom() {
    // The caller has checked that a byte is left. After the increment `pos_` is also the 1-based
    // position of `c`, as the message below uses it.
    const char c = pat_[pos_++];
    EreNode node;
    switch (c) {
      case '$':
        node.kind = EreKind::kLineEnd;
        return node;
      case '^':
        node.kind = EreKind::kLineStart;
        return node;
      case '.':
        node.kind = EreKind::kAnyByte;
        return node;
      case '[':
        return parse_bracket();
      case '\\':
        if (pos_ == pat_.size()) return ere_refuse("a trailing backslash escapes nothing");
        // An escaped byte is always a literal, the node's default kind: "\d" means the letter d,
        // not a digit.
        node.byte = static_cast<std::uint8_t>(pat_[pos_++]);
        return node;
      case '*':
      case '+':
      case '?':
        return ere_refuse(fmt::format("nothing to repeat before '{}' at character {}", c, pos_));
      default:
        node.byte = static_cast<std::uint8_t>(c);
        return node;
    }
  }

  // After the '['.
  std::expected<EreNode, EreError> parse_bracket() {
    const std::size_t opened_at = pos_;  // 1-based position of the '['
    EreNode node;
    node.kind = EreKind::kSet;
    if (pos_ < pat_.size() && pat_[pos_] == '^') {
      node.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (pos_ == pat_.size()) {
        return ere_refuse(fmt::format("unmatched '[' at character {}", opened_at));
      }
      // A ']' in first place, also after '^', is a member: "[]a]" holds ']' and 'a', and "[]" is
      // never closed.
      if (pat_[pos_] == ']' && !first) {
        ++pos_;
        return node;
      }
      first = false;
      std::uint8_t item = static_cast<std::uint8_t>(pat_[pos_]);
      if (item == '\\') {
        if (pos_ + 1 == pat_.size()) return ere_refuse("a trailing backslash escapes nothing");
        item = static_cast<std::uint8_t>(pat_[pos_ + 1]);
        pos_ += 2;
      } else {
        ++pos_;
      }
      // A '-' just before the closing ']' or at the pattern's end makes no range, so "[a-]" holds
      // 'a' and '-'.
      if (pos_ + 1 < pat_.size() && pat_[pos_] == '-' && pat_[pos_ + 1] != ']') {
        // The upper end is read raw, without escapes: in "[b-\]" it is the backslash, 0x5C, which
        // lies below 'b', 0x62.
        const auto high = static_cast<std::uint8_t>(pat_[pos_ + 1]);
        if (high < item) {
          return ere_refuse(fmt::format("range '{}-{}' runs backwards", ere_byte_as_char(item),
                                        ere_byte_as_char(high)));
        }
        node.ranges.push_back({item, high});
        pos_ += 2;
      } else {
        node.ranges.push_back({item, item});
      }
    }
  }

  std::expected<std::uint64_t, EreError> parse_count() {
    const std::size_t start = pos_;
    if (pos_ == pat_.size() || !ere_is_digit(pat_[pos_])) {
      return ere_refuse(fmt::format("expected a number at character {}", pos_ + 1));
    }
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < pat_.size() && ere_is_digit(pat_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(pat_[pos_] - '0');
      // Tested before multiplying, as the product could wrap. With 1844674407370955161 read so
      // far, a digit 5 gives exactly the maximum and passes, while for a 6 the limit drops to
      // 1844674407370955160 and the count is refused.
      if (value > (kMax - digit) / 10) {
        return ere_refuse(
            fmt::format("the repetition count at character {} is too large", start + 1));
      }
      value = value * 10 + digit;
      ++pos_;
    }
    return value;
  }

  std::unexpected<EreError> unterminated() const {
    return ere_refuse(fmt::format("unterminated '{{' at character {}", pos_));
  }

  // At most one quantifier, applied to the last node of `seq`.
  std::expected<void, EreError> parse_quantifier(EreSequence& seq) {
    if (pos_ == pat_.size()) return {};
    EreNode repeat;
    repeat.kind = EreKind::kRepeat;
    const char c = pat_[pos_];
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      repeat.min = c == '+' ? 1 : 0;
      if (c == '?') repeat.max = 1;
    } else if (c == '{' && pos_ + 1 < pat_.size() && ere_is_digit(pat_[pos_ + 1])) {
      ++pos_;
      auto low = parse_count();
      if (!low) return std::unexpected(std::move(low.error()));
      repeat.min = *low;
      if (pos_ == pat_.size()) return unterminated();
      if (pat_[pos_] == ',') {
        ++pos_;
        if (pos_ < pat_.size() && pat_[pos_] == '}') {
          ++pos_;
        } else {
          auto high = parse_count();
          if (!high) return std::unexpected(std::move(high.error()));
          if (pos_ == pat_.size() || pat_[pos_] != '}') return unterminated();
          ++pos_;
          // Checked after the closing brace, so an interval that is both unclosed and backwards is
          // reported as unterminated.
          if (*high < *low) return ere_refuse("an interval's upper bound is below its lower one");
          repeat.max = *high;
        }
      } else {
        if (pat_[pos_] != '}') return unterminated();
        ++pos_;
        repeat.max = *low;
      }
    } else {
      return {};
    }
    // The repeat takes over the slot of the node it wraps, which stays earlier in the arena. A
    // second '*' is left for `parse_atom` to refuse.
    repeat.repeated = seq.back();
    seq.back() = add(std::move(repeat));
    return {};
  }

  std::string_view pat_;
  std::size_t pos_ = 0;
  EreTree tree_;
};

}  // namespace

std::expected<EreTree, EreError> ere_parse(std::string_view pattern) {
  return EreParser(pattern).run();
}

}  // namespace varn::work
