/*
 * Checks parse_revset through tables that pair a text with the shape of its tree or with its error
 * message. shape_of writes a tree as nested parentheses, which makes precedence and grouping
 * visible in one string. Further tests cover the step counts gathered from a tree and the
 * ready-made head nodes. The last one parses texts nested 100000 levels deep, and there the
 * results are checked by node counts and messages, not by shape_of, which recurses.
 */
#include "varn-revset/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::revset {
namespace {

// The tree under a node as an s-expression (recursive: only for the small trees of these tests).
std::string shape_of(const RevsetExpr& expr, std::uint32_t index) {
  const RevsetNode& n = expr.nodes()[index];
  // Writes the left child before the right, so a swapped pair of operands changes the string.
  auto both = [&](const char* op) {
    return std::string("(") + op + " " + shape_of(expr, n.left) + " " + shape_of(expr, n.right) +
           ")";
  };
  switch (n.kind) {
    case NodeKind::kWorking:
      return "@";
    case NodeKind::kHead:
      return "HEAD";
    case NodeKind::kHeadSteps:
      return "HEAD~" + std::to_string(n.steps);
    case NodeKind::kIdPrefix:
      return "id:" + n.text;
    case NodeKind::kAll:
      return "all";
    case NodeKind::kVisible:
      return "visible";
    case NodeKind::kAncestors:
      return "(ancestors " + shape_of(expr, n.left) + ")";
    case NodeKind::kDescendants:
      return "(descendants " + shape_of(expr, n.left) + ")";
    case NodeKind::kAuthor:
      return "(author \"" + n.text + "\")";
    case NodeKind::kDescription:
      return "(description \"" + n.text + "\")";
    case NodeKind::kRange:
      return both("range");
    case NodeKind::kUnion:
      return both("or");
    case NodeKind::kIntersection:
      return both("and");
    case NodeKind::kDifference:
      return both("minus");
    case NodeKind::kComplement:
      return "(not " + shape_of(expr, n.left) + ")";
  }
  // Reached only for a value outside the enumeration, as the switch returns for each kind it
  // lists.
  return "?";
}

TEST(RevsetParser, Shapes) {
  struct Case {
    std::string text;
    std::string shape;
  };
  // HEAD~3 is one token, but with a space before the tilde it becomes a difference whose right
  // side is the id prefix 3. In a | b & c the & binds tighter, so the intersection is the right
  // child of the union. Arguments of author and description keep their case and need not be hex.
  const Case cases[] = {
      {"@", "@"},
      {"HEAD", "HEAD"},
      {"HEAD~3", "HEAD~3"},
      {"HEAD~007", "HEAD~7"},
      {"HEAD ~3", "(minus HEAD id:3)"},
      {"DEADBEEF", "id:DEADBEEF"},
      {"0", "id:0"},
      {"((ab))", "id:ab"},
      {"a | b & c", "(or id:a (and id:b id:c))"},
      {"a & b | c & d", "(or (and id:a id:b) (and id:c id:d))"},
      {"a | b | c", "(or (or id:a id:b) id:c)"},
      {"a ~ b ~ c", "(minus (minus id:a id:b) id:c)"},
      {"~a ~ b", "(minus (not id:a) id:b)"},
      {"~~a", "(not (not id:a))"},
      {"~a..b", "(not (range id:a id:b))"},
      {"a..b", "(range id:a id:b)"},
      {"ab..", "(range id:ab HEAD)"},
      {"a..~b", "(minus (range id:a HEAD) id:b)"},
      {"a..&b", "(and (range id:a HEAD) id:b)"},
      {"a..|b", "(or (range id:a HEAD) id:b)"},
      {"(a..)", "(range id:a HEAD)"},
      {"a..(b | c)", "(range id:a (or id:b id:c))"},
      {"HEAD~2..@", "(range HEAD~2 @)"},
      {"all()", "all"},
      {"visible ( )", "visible"},
      {"ancestors(a)", "(ancestors id:a)"},
      {"descendants (@ | HEAD)", "(descendants (or @ HEAD))"},
      {"ancestors(ancestors(a)..)", "(ancestors (range (ancestors id:a) HEAD))"},
      {"author(ab)", "(author \"ab\")"},
      {"author('ab c')", "(author \"ab c\")"},
      {"author(main)", "(author \"main\")"},
      {"description(\"it's\")", "(description \"it's\")"},
      {"description('')", "(description \"\")"},
      {"description(Fix) & author(AB)", "(and (description \"Fix\") (author \"AB\"))"},
  };
  for (const Case& c : cases) {
    auto expr = parse_revset(c.text);
    // The checks below dereference the result, so a text that fails to parse ends the test and
    // shows its error.
    ASSERT_TRUE(expr.has_value()) << c.text << ": " << revset_error_display(expr.error());
    ASSERT_TRUE(expr->complete()) << c.text;
    // The root has to be the last node. Anything after it would be a node the tree does not reach.
    EXPECT_EQ(expr->root() + 1, expr->nodes().size()) << c.text;
    EXPECT_EQ(shape_of(*expr, expr->root()), c.shape) << c.text;
  }
}

TEST(RevsetParser, ErrorsWithTheirPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The position is that of the token that did not fit, or the length of the text when it ran out.
  // In ancestors() the ) stands where an operand is due, so the message is an unexpected end at
  // 10, not unbalanced parentheses. In author(a, b) the first argument is accepted and the comma
  // at 8 stands where ) is due. HEAD~ lexes as a head and a tilde, so the difference lacks its
  // right side at 5.
  const Case cases[] = {
      {"", "empty revset expression"},
      {" \t\n ", "empty revset expression"},
      {"\u3000", "empty revset expression"},
      {"HEAD~", "unexpected end of expression at position 5"},
      {"~", "unexpected end of expression at position 1"},
      {"ab |", "unexpected end of expression at position 4"},
      {"ancestors()", "unexpected end of expression at position 10"},
      {"ab | & cd", "unexpected end of expression at position 5"},
      {"('x')", "unexpected end of expression at position 1"},
      {"(,)", "unexpected end of expression at position 1"},
      {"ancestors(ab", "unbalanced parentheses at position 12"},
      {"(ab", "unbalanced parentheses at position 3"},
      {"(ab cd)", "unbalanced parentheses at position 4"},
      {"all(x)", "unbalanced parentheses at position 4"},
      {"visible(", "unbalanced parentheses at position 8"},
      {"author(a, b)", "unbalanced parentheses at position 8"},
      {"description('a' 'b')", "unbalanced parentheses at position 16"},
      {"ALL()", "unknown function `ALL()` at position 0"},
      {"@ | heads()", "unknown function `heads()` at position 4"},
      {"ab & foo (@)", "unknown function `foo()` at position 5"},
      {"author()", "`author()` expects a single argument, at position 7"},
      {"description(HEAD)", "`description()` expects a single argument, at position 12"},
      {"author(@)", "`author()` expects a single argument, at position 7"},
      {"author(", "`author()` expects a single argument, at position 7"},
      {"main",
       "`main` at position 0 is not a valid revset: expected `@`, `HEAD`, a hex id-prefix, or a "
       "function like `ancestors(...)`"},
      {"x",
       "`x` at position 0 is not a valid revset: expected `@`, `HEAD`, a hex id-prefix, or a "
       "function like `ancestors(...)`"},
      {"@ | all",
       "`all` at position 4 is not a valid revset: expected `@`, `HEAD`, a hex id-prefix, or a "
       "function like `ancestors(...)`"},
      {"ab)", "unexpected trailing input in revset at position 2"},
      {"ab..cd..ef", "unexpected trailing input in revset at position 6"},
      {"@ @", "unexpected trailing input in revset at position 2"},
      {"@ 'x'", "unexpected trailing input in revset at position 2"},
      {"ab.. 'x'", "unexpected trailing input in revset at position 5"},
      {"HEAD~3abc", "unexpected trailing input in revset at position 6"},
      {"ab,cd", "unexpected trailing input in revset at position 2"},
      {"..ab",
       "a range has no left endpoint at position 0: `..y` is not in this grammar — write "
       "`ancestors(y)` for everything that reaches y, or name the endpoint (`HEAD..y`)"},
      {"ab | ..cd",
       "a range has no left endpoint at position 5: `..y` is not in this grammar — write "
       "`ancestors(y)` for everything that reaches y, or name the endpoint (`HEAD..y`)"},
      {"ab ~ ..",
       "a range has no left endpoint at position 5: `..y` is not in this grammar — "
       "write `ancestors(y)` for everything that reaches y, or name the endpoint "
       "(`HEAD..y`)"},
      // Lexing comes first: the bad character wins over an earlier word that would not parse.
      {"main !", "unexpected character '!' at position 5"},
      {"HEAD~+2", "unexpected character '+' at position 5"},
  };
  for (const Case& c : cases) {
    auto expr = parse_revset(c.text);
    // A text that parses has no error to display, so the test must stop before the next line.
    ASSERT_FALSE(expr.has_value()) << c.text;
    EXPECT_EQ(revset_error_display(expr.error()), c.message) << c.text;
  }
}

TEST(RevsetParser, HeadCountsAreAscendingAndUnique) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> counts;
  };
  // A tree without head nodes gives an empty list, since @ is the working node and adds no count.
  // HEAD and HEAD~0 both count as 0.
  const Case cases[] = {
      {"@ | ab", {}},
      {"HEAD", {0}},
      // x.. holds a head node.
      {"ab..", {0}},
      {"HEAD~3 | ancestors(HEAD~1 & HEAD~3) ~ HEAD", {0, 1, 3}},
      {"HEAD~0", {0}},
  };
  for (const Case& c : cases) {
    auto expr = parse_revset(c.text);
    ASSERT_TRUE(expr.has_value()) << c.text;
    EXPECT_EQ(revset_head_counts(*expr), c.counts) << c.text;
  }
  // A tree built by hand goes through the same scan as a parsed one.
  EXPECT_EQ(revset_head_counts(RevsetExpr::head_steps(9)), std::vector<std::uint32_t>{9});
}

TEST(RevsetParser, LoneHeadNodesMatchTheirParse) {
  // Equality compares the node vectors, so a hand-built tree equals a parsed one when kinds,
  // counts, texts and child indexes agree.
  EXPECT_EQ(RevsetExpr::head(), *parse_revset("HEAD"));
  EXPECT_EQ(RevsetExpr::head_steps(4), *parse_revset("HEAD~4"));
  // Both have the step count 0, but one is a head node and the other a head-steps node, and the
  // parser does not fold one into the other.
  EXPECT_FALSE(RevsetExpr::head() == *parse_revset("HEAD~0"));
}

TEST(RevsetParser, DeepNestingUsesNoCallStack) {
  // Code that called itself once per level would need 100000 nested frames for these texts.
  constexpr std::size_t kDepth = 100000;
  const std::string open(kDepth, '(');
  const std::string close(kDepth, ')');
  std::string calls;
  // Adds one opening parenthesis per round, so the same closing string fits both the groups and
  // the calls.
  for (std::size_t i = 0; i < kDepth; ++i) calls += "ancestors(";

  auto grouped = parse_revset(open + "@" + close);
  ASSERT_TRUE(grouped.has_value());
  // Groups leave no nodes behind, so only the @ remains.
  EXPECT_EQ(grouped->nodes().size(), 1u);

  auto complements = parse_revset(std::string(kDepth, '~') + "HEAD");
  ASSERT_TRUE(complements.has_value());
  // One node for each tilde and one for HEAD.
  EXPECT_EQ(complements->nodes().size(), kDepth + 1);
  // Children come before their parents in the vector, so the innermost operand is the first node.
  EXPECT_EQ(complements->nodes().front().kind, NodeKind::kHead);

  auto nested_calls = parse_revset(calls + "HEAD" + close);
  ASSERT_TRUE(nested_calls.has_value());
  EXPECT_EQ(nested_calls->nodes().size(), kDepth + 1);

  // A copy and its destruction are flat too.
  RevsetExpr copy = *nested_calls;
  // The comparison runs over the two vectors element by element and does not recurse either.
  EXPECT_EQ(copy, *nested_calls);

  auto unclosed = parse_revset(open + "@");
  ASSERT_FALSE(unclosed.has_value());
  // The text holds kDepth parentheses and one @, so its end, where the first ) is missing, is at
  // kDepth + 1.
  EXPECT_EQ(revset_error_display(unclosed.error()),
            "unbalanced parentheses at position " + std::to_string(kDepth + 1));

  auto empty_inside = parse_revset(open + close);
  ASSERT_FALSE(empty_inside.has_value());
  // The opening parentheses take positions 0 to kDepth - 1. The first ) stands at kDepth, where an
  // operand is due, and is refused before any group is closed.
  EXPECT_EQ(revset_error_display(empty_inside.error()),
            "unexpected end of expression at position " + std::to_string(kDepth));
}

}  // namespace
}  // namespace varn::revset
