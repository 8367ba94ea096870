/*
 * Turns revset text into a flat expression tree. parse_revset lexes the text, refuses an empty
 * token list and gives the rest to RevsetParser, whose loop switches between reading toward a goal
 * and finishing a rule taken from a stack of pending steps. A finished rule pushes a node onto a
 * RevsetExpr, which links it to the trees completed last, so the order of the pushes decides the
 * shape. From loosest to tightest the operators are |, &, binary ~, prefix ~ and .., and the first
 * error ends the parse.
 */
#include "varn-revset/parser.hpp"

#include <algorithm>
#include <utility>

#include "varn-codec/invariant.hpp"

namespace varn::revset {

// RevsetExpr::push pops as many trees as this answers, so a wrong count would link nodes to the
// wrong children. There is no default label, which lets a compiler warn about a kind that is not
// listed; the last return is for values outside the enumeration.
int node_arity(NodeKind kind) {
  switch (kind) {
    case NodeKind::kWorking:
    case NodeKind::kHead:
    case NodeKind::kHeadSteps:
    case NodeKind::kIdPrefix:
    case NodeKind::kAll:
    case NodeKind::kVisible:
    case NodeKind::kAuthor:
    case NodeKind::kDescription:
      return 0;
    case NodeKind::kAncestors:
    case NodeKind::kDescendants:
    case NodeKind::kComplement:
      return 1;
    case NodeKind::kRange:
    case NodeKind::kUnion:
    case NodeKind::kIntersection:
    case NodeKind::kDifference:
      return 2;
  }
  return 0;
}

RevsetExpr RevsetExpr::head() {
  RevsetExpr expr;
  expr.push(NodeKind::kHead);
  return expr;
}

// A count of 0 stays a head-steps node, so head_steps(0) does not compare equal to head().
RevsetExpr RevsetExpr::head_steps(std::uint32_t n) {
  RevsetExpr expr;
  expr.push(NodeKind::kHeadSteps, n);
  return expr;
}

// Works like the evaluation of postfix. For a & b, the two leaves leave open_ as [0, 1]; pushing
// the intersection takes 1 as right and 0 as left, and open_ becomes [2].
void RevsetExpr::push(NodeKind kind, std::uint32_t steps, std::string text) {
  const int arity = node_arity(kind);
  // With too few open trees, back() and pop_back() below would run on an empty vector.
  if (open_.size() < static_cast<std::size_t>(arity)) {
    invariant_broken("a revset node was pushed before the trees it takes as children");
  }
  RevsetNode node{kind, steps, std::move(text), 0, 0};
  if (arity == 1) {
    node.left = open_.back();
    open_.pop_back();
  } else if (arity == 2) {
    // The right child comes off first because it was pushed last. Swapping the two would turn x ~
    // y into y ~ x and reverse ranges.
    node.right = open_.back();
    open_.pop_back();
    node.left = open_.back();
    open_.pop_back();
  }
  // Taken before the node is appended, so the current size is the index the node is about to get.
  open_.push_back(static_cast<std::uint32_t>(nodes_.size()));
  nodes_.push_back(std::move(node));
}

std::uint32_t RevsetExpr::root() const {
  if (!complete()) invariant_broken("the root of a revset that is not one complete tree");
  return open_.back();
}

namespace {

// What the parser is about to read.
enum class Goal : std::uint8_t { kUnion, kIntersection, kDifference, kUnary, kPrimary };

// What is left to do once the operand being read is complete: the rest of a grammar rule whose
// reading was interrupted by the operand. The stack of these stands for the call stack of a
// recursive-descent parser, and is read in the same order, so errors come out the same.
enum class Pending : std::uint8_t {
  kUnionLoop,             // an operand of | is complete: look for another |
  kUnionRight,            // the right operand of | is complete
  kIntersectionLoop,      // likewise for &
  kIntersectionRight,     //
  kDifferenceLoop,        // likewise for ~
  kDifferenceRight,       //
  kComplement,            // the operand of a prefix ~ is complete
  kRangeLeft,             // a unary's primary is complete: look for ..
  kRangeRight,            // the right primary of .. is complete
  kCloseGroup,            // ( union is complete: expect )
  kCloseAncestorsCall,    // ancestors( union is complete: expect )
  kCloseDescendantsCall,  // descendants( union is complete: expect )
};

// The length is not checked, so 3 and add are both hex words, and an empty word would pass as
// well.
bool is_hex_word(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// After `x..`, a token that cannot start a primary leaves the range open: x..HEAD.
bool ends_open_range(TokenKind kind) {
  // The kinds left to the default can start a primary. Listing the tilde makes a..~b mean
  // (a..HEAD) ~ b. A string or a second .. also ends the range, and is then left over as trailing
  // input.
  switch (kind) {
    case TokenKind::kString:
    case TokenKind::kRange:
    case TokenKind::kAnd:
    case TokenKind::kOr:
    case TokenKind::kTilde:
    case TokenKind::kClose:
    case TokenKind::kComma:
      return true;
    default:
      return false;
  }
}

// Good for one parse, since parse() moves the finished tree out. The tokens are held by reference
// and must outlive the parser. end_position is the position reported when the text stops too
// early.
class RevsetParser {
 public:
  RevsetParser(const std::vector<RevsetToken>& tokens, std::size_t end_position)
      : tokens_(tokens), end_position_(end_position) {}

  // For a | b, the goals stack up the union, intersection, difference and range steps, and a is
  // pushed as a leaf. The steps then pop one by one and find no operator of theirs until
  // kUnionLoop meets |, which queues kUnionRight and reads b. kUnionRight pushes the union and
  // queues the loop again, and with no further | the stack runs empty.
  std::expected<RevsetExpr, RevsetError> parse() {
    Goal goal = Goal::kUnion;
    bool reading = true;  // false: an operand is complete and goes back to what waits for it
    while (true) {
      if (reading) {
        switch (goal) {
          case Goal::kUnion:
            // The looser rule is queued before the goal tightens, so it lies deeper in the stack
            // and resumes only after the tighter rules are done.
            pending_.push_back(Pending::kUnionLoop);
            goal = Goal::kIntersection;
            break;
          case Goal::kIntersection:
            pending_.push_back(Pending::kIntersectionLoop);
            goal = Goal::kDifference;
            break;
          case Goal::kDifference:
            pending_.push_back(Pending::kDifferenceLoop);
            goal = Goal::kUnary;
            break;
          case Goal::kUnary:
            // Tested before the primary, so a missing left endpoint gets its own error instead of
            // the general one for a token that starts no operand.
            if (next_is(TokenKind::kRange)) {
              return fail(RevsetErrorKind::kRangeWithoutLeftEndpoint, next()->position);
            }
            if (next_is(TokenKind::kTilde)) {
              // The goal stays kUnary, so ~~a queues two complements. A range is completed before
              // the complement waiting below it: ~a..b is the complement of a..b.
              ++pos_;
              pending_.push_back(Pending::kComplement);
            } else {
              pending_.push_back(Pending::kRangeLeft);
              goal = Goal::kPrimary;
            }
            break;
          case Goal::kPrimary: {
            auto opened = primary(goal);
            if (!opened) return std::unexpected(std::move(opened.error()));
            reading = *opened;
            break;
          }
        }
        continue;
      }
      // The outermost union has found no further |, so one complete tree is left in expr_.
      if (pending_.empty()) break;
      const Pending step = pending_.back();
      pending_.pop_back();
      switch (step) {
        case Pending::kUnionLoop:
          reading = continue_chain(TokenKind::kOr, Pending::kUnionRight, Goal::kIntersection, goal);
          break;
        case Pending::kUnionRight:
          expr_.push(NodeKind::kUnion);
          // Queuing the loop again after the push makes the chain lean left: in a | b | c the
          // union of a and b is already a node when c is read.
          pending_.push_back(Pending::kUnionLoop);
          break;
        case Pending::kIntersectionLoop:
          reading =
              continue_chain(TokenKind::kAnd, Pending::kIntersectionRight, Goal::kDifference, goal);
          break;
        case Pending::kIntersectionRight:
          expr_.push(NodeKind::kIntersection);
          pending_.push_back(Pending::kIntersectionLoop);
          break;
        case Pending::kDifferenceLoop:
          // A tilde met here follows a complete operand and so means difference; one at the start
          // of a unary means complement. The right operand is a unary, so a ~ ~b parses.
          reading =
              continue_chain(TokenKind::kTilde, Pending::kDifferenceRight, Goal::kUnary, goal);
          break;
        case Pending::kDifferenceRight:
          expr_.push(NodeKind::kDifference);
          pending_.push_back(Pending::kDifferenceLoop);
          break;
        case Pending::kComplement:
          expr_.push(NodeKind::kComplement);
          break;
        case Pending::kRangeLeft:
          if (!next_is(TokenKind::kRange)) break;
          ++pos_;
          // Only looks at the token after the dots. It stays unread for the step that expects it,
          // such as the ) in (a..).
          if (next() == nullptr || ends_open_range(next()->kind)) {
            expr_.push(NodeKind::kHead);
            expr_.push(NodeKind::kRange);
          } else {
            // The right endpoint is a primary, and kRangeRight does not look for more dots. In
            // ab..cd..ef the second .. is therefore left over and reported at position 6.
            pending_.push_back(Pending::kRangeRight);
            goal = Goal::kPrimary;
            reading = true;
          }
          break;
        case Pending::kRangeRight:
          expr_.push(NodeKind::kRange);
          break;
        case Pending::kCloseGroup:
        case Pending::kCloseAncestorsCall:
        case Pending::kCloseDescendantsCall:
          // A plain group pushes nothing once its ) is found, so parentheses leave no trace in the
          // tree.
          if (auto closed = expect_close(); !closed) return std::unexpected(closed.error());
          if (step == Pending::kCloseAncestorsCall) expr_.push(NodeKind::kAncestors);
          if (step == Pending::kCloseDescendantsCall) expr_.push(NodeKind::kDescendants);
          break;
      }
    }
    if (const RevsetToken* left_over = next()) {
      return fail(RevsetErrorKind::kTrailingInput, left_over->position);
    }
    // A member is not moved implicitly on return, so without std::move the whole node vector would
    // be copied.
    return std::move(expr_);
  }

 private:
  // Null once the tokens are used up, so callers test the pointer before they read through it.
  const RevsetToken* next() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool next_is(TokenKind kind) const { return next() != nullptr && next()->kind == kind; }
  std::size_t next_position() const { return next() != nullptr ? next()->position : end_position_; }

  static std::unexpected<RevsetError> fail(RevsetErrorKind kind, std::size_t position,
                                           std::string name = {}) {
    return std::unexpected(RevsetError{kind, position, 0, std::move(name)});
  }

  // One more operator of a left-associative chain: consume it and read its right operand.
  bool continue_chain(TokenKind op, Pending right, Goal operand, Goal& goal) {
    if (!next_is(op)) return false;
    ++pos_;
    // Lies below whatever the operand will queue, so it runs when the operand is complete. The
    // loop step of this chain was popped by the caller and is put back by the right step.
    pending_.push_back(right);
    goal = operand;
    return true;
  }

  std::expected<void, RevsetError> expect_close() {
    if (!next_is(TokenKind::kClose)) {
      return fail(RevsetErrorKind::kUnbalancedParentheses, next_position());
    }
    ++pos_;
    return {};
  }

  // Reads a primary. A leaf or a complete call is pushed and answers false; a group or a call
  // whose argument is a union answers true with the goal set to read that union.
  std::expected<bool, RevsetError> primary(Goal& goal) {
    const RevsetToken* token = next();
    if (token == nullptr) return fail(RevsetErrorKind::kUnexpectedEnd, end_position_);
    switch (token->kind) {
      case TokenKind::kAt:
        ++pos_;
        expr_.push(NodeKind::kWorking);
        return false;
      case TokenKind::kHead:
        ++pos_;
        expr_.push(NodeKind::kHead);
        return false;
      case TokenKind::kHeadSteps:
        ++pos_;
        expr_.push(NodeKind::kHeadSteps, token->steps);
        return false;
      case TokenKind::kOpen:
        ++pos_;
        pending_.push_back(Pending::kCloseGroup);
        goal = Goal::kUnion;
        return true;
      case TokenKind::kWord:
        break;
      default:
        // A token that cannot start an operand is reported as an unexpected end at its own
        // position: the & in ab | & cd, at 5.
        return fail(RevsetErrorKind::kUnexpectedEnd, token->position);
    }
    const std::string& word = token->text;
    // A word followed by ( is taken as a call even when it is hex, so ab (cd) fails as an unknown
    // function.
    if (pos_ + 1 < tokens_.size() && tokens_[pos_ + 1].kind == TokenKind::kOpen) {
      return call(*token, goal);
    }
    if (!is_hex_word(word)) return fail(RevsetErrorKind::kNotARevset, token->position, word);
    ++pos_;
    expr_.push(NodeKind::kIdPrefix, 0, word);
    return false;
  }

  // Entered with pos_ still on the name. Adding 2 steps over the name and the parenthesis that
  // primary has already seen.
  std::expected<bool, RevsetError> call(const RevsetToken& name, Goal& goal) {
    const std::string& word = name.text;
    if (word == "all" || word == "visible") {
      pos_ += 2;
      if (auto closed = expect_close(); !closed) return std::unexpected(closed.error());
      expr_.push(word == "all" ? NodeKind::kAll : NodeKind::kVisible);
      return false;
    }
    if (word == "ancestors" || word == "descendants") {
      pos_ += 2;
      // The argument is not parsed here. The main loop reads it as a union, and the queued step
      // then checks the ) and pushes the node, which keeps nested calls off the call stack.
      pending_.push_back(word == "ancestors" ? Pending::kCloseAncestorsCall
                                             : Pending::kCloseDescendantsCall);
      goal = Goal::kUnion;
      return true;
    }
    if (word == "author" || word == "description") {
      pos_ += 2;
      const RevsetToken* argument = next();
      // A word need not be hex here, so author(main) is fine. HEAD and @ are tokens of their own
      // kinds and are refused unless quoted.
      if (argument == nullptr ||
          (argument->kind != TokenKind::kWord && argument->kind != TokenKind::kString)) {
        return fail(RevsetErrorKind::kArgumentExpected, next_position(), word);
      }
      std::string text = argument->text;
      ++pos_;
      if (auto closed = expect_close(); !closed) return std::unexpected(closed.error());
      expr_.push(word == "author" ? NodeKind::kAuthor : NodeKind::kDescription, 0, std::move(text));
      return false;
    }
    // Names are compared with case, so ALL() ends here too.
    return fail(RevsetErrorKind::kUnknownFunction, name.position, word);
  }

  const std::vector<RevsetToken>& tokens_;
  const std::size_t end_position_;
  std::size_t pos_ = 0;
  std::vector<Pending> pending_;
  RevsetExpr expr_;
};

}  // namespace

std::expected<RevsetExpr, RevsetError> parse_revset(std::string_view text) {
  auto tokens = lex_revset(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Text of white space only has no tokens either. Caught here, it reads as an empty expression
  // instead of an unexpected end.
  if (tokens->empty()) return std::unexpected(RevsetError{RevsetErrorKind::kEmpty, 0, 0, {}});
  return RevsetParser(*tokens, revset_char_count(text)).parse();
}

// Scans the node vector without following child links. HEAD~3 | HEAD~1 | HEAD~3 | HEAD collects 3,
// 1, 3, 0 and returns 0, 1, 3.
std::vector<std::uint32_t> revset_head_counts(const RevsetExpr& expr) {
  std::vector<std::uint32_t> counts;
  for (const RevsetNode& node : expr.nodes()) {
    if (node.kind == NodeKind::kHead) counts.push_back(0);
    if (node.kind == NodeKind::kHeadSteps) counts.push_back(node.steps);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

}  // namespace varn::revset
