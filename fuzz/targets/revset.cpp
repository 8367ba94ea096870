// Revset expressions, as every verb that takes a selector parses them. A parsed tree is well
// formed, printed back with every operand in parentheses it parses to the same tree, and errors
// name a position inside the text. Evaluated over a small graph held in memory (a fork and a
// merge), the answer is a part of all() in its order, and the set laws hold: E|E, E&E and
// E&all() are E; E~E is empty; ~E is all() less E; ancestors(E) and descendants(E) hold E.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-revset/eval.hpp"
#include "varn-revset/lexer.hpp"
#include "varn-revset/parser.hpp"

using namespace varn;
using revset::NodeKind;

namespace {

// A string argument in the quote it does not hold; none when it holds both.
std::optional<std::string> revset_quoted(const std::string& text) {
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  return std::nullopt;
}

// Children come before their node, so one pass builds every node's text from its children's;
// each child is taken by its one parent, so the texts never add up to more than the result.
std::optional<std::string> revset_printed(const revset::RevsetExpr& expr) {
  const auto& nodes = expr.nodes();
  std::vector<std::string> text(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const revset::RevsetNode& node = nodes[i];
    const auto group = [&](std::uint32_t child) {
      std::string taken = std::move(text[child]);
      return "(" + taken + ")";
    };
    switch (node.kind) {
      case NodeKind::kWorking:
        text[i] = "@";
        break;
      case NodeKind::kHead:
        text[i] = "HEAD";
        break;
      case NodeKind::kHeadSteps:
        text[i] = "HEAD~" + std::to_string(node.steps);
        break;
      case NodeKind::kIdPrefix:
        text[i] = node.text;
        break;
      case NodeKind::kAll:
        text[i] = "all()";
        break;
      case NodeKind::kVisible:
        text[i] = "visible()";
        break;
      case NodeKind::kAncestors:
        text[i] = "ancestors" + group(node.left);
        break;
      case NodeKind::kDescendants:
        text[i] = "descendants" + group(node.left);
        break;
      case NodeKind::kAuthor:
      case NodeKind::kDescription: {
        auto quoted = revset_quoted(node.text);
        if (!quoted) return std::nullopt;
        text[i] = (node.kind == NodeKind::kAuthor ? "author(" : "description(") + *quoted + ")";
        break;
      }
      case NodeKind::kRange:
        text[i] = group(node.left) + ".." + group(node.right);
        break;
      case NodeKind::kUnion:
        text[i] = group(node.left) + "|" + group(node.right);
        break;
      case NodeKind::kIntersection:
        text[i] = group(node.left) + "&" + group(node.right);
        break;
      case NodeKind::kDifference:
        text[i] = group(node.left) + "~" + group(node.right);
        break;
      case NodeKind::kComplement:
        text[i] = "~" + group(node.left);
        break;
    }
  }
  return text.back();
}

void revset_check_tree(const revset::RevsetExpr& expr) {
  VARN_FUZZ_EXPECT(expr.complete());
  const auto& nodes = expr.nodes();
  VARN_FUZZ_EXPECT(!nodes.empty() && expr.root() == nodes.size() - 1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const int arity = revset::node_arity(nodes[i].kind);
    if (arity >= 1) VARN_FUZZ_EXPECT(nodes[i].left < i);
    if (arity == 2) VARN_FUZZ_EXPECT(nodes[i].right < i && nodes[i].left < nodes[i].right);
  }
  const auto counts = revset::revset_head_counts(expr);
  VARN_FUZZ_EXPECT(std::is_sorted(counts.begin(), counts.end()) &&
                   std::adjacent_find(counts.begin(), counts.end()) == counts.end());
}

// R - A - B - M - H, with C forking from A and merging into M, and D growing from C. Authors
// and messages differ so author() and description() pick some; one file is Internal, one sealed
// for someone else and one embargoed, so visible() picks some.
struct RevsetGraph {
  core::Engine engine = core::engine_for_new_store("/fuzz-revset", "me");
  codec::Oid readme, sealed, embargoed;

  RevsetGraph() {
    readme = *core::seal_and_store(engine, codec::as_bytes("hello"), codec::Visibility::internal());
    sealed = *core::seal_and_store(engine, codec::as_bytes("bob's"),
                                   codec::Visibility::restricted({"bob"}));
    embargoed =
        *core::seal_and_store(engine, codec::as_bytes("later"), codec::Visibility::embargoed(5000));
    codec::PublicKey aa, ab;
    aa.bytes.fill(0xaa);
    ab.bytes.fill(0xab);
    using core::testing::oid;
    add(oid(0x10), {}, "root", {}, aa, true);
    add(oid(0x20), {oid(0x10)}, "add parser", {{"readme", readme}}, aa, true);
    add(oid(0x30), {oid(0x20)}, "Fix lexer", {{"readme", readme}, {"secret", sealed}}, ab, false);
    add(oid(0x31), {oid(0x20)}, "fix typo", {{"readme", readme}}, std::nullopt, false);
    add(oid(0x40), {oid(0x30), oid(0x31)}, "merge", {{"later", embargoed}}, ab, true);
    add(oid(0x5c), {oid(0x40)}, "tip\nbody", {{"readme", readme}}, aa, false);
    add(oid(0x6d), {oid(0x31)}, "side", {}, std::nullopt, false);
  }

  void add(codec::Oid id, std::vector<codec::Oid> parents, std::string message,
           std::vector<std::pair<std::string, codec::Oid>> entries,
           std::optional<codec::PublicKey> author, bool signed_node) {
    codec::ChangeNode n =
        core::testing::node(id, std::move(parents), std::move(message), std::move(entries));
    n.author_key = author;
    if (signed_node) n.signature.emplace();
    engine.insert_version(std::move(n));
  }

  std::vector<codec::Oid> run(std::string_view text) const {
    auto expr = revset::parse_revset(text);
    VARN_FUZZ_EXPECT(expr.has_value());
    return revset::run_revset(*expr, engine, core::EngineContentReader(engine), 1000);
  }
};

bool revset_subsequence(const std::vector<codec::Oid>& part, const std::vector<codec::Oid>& all) {
  auto at = all.begin();
  for (const auto& id : part) {
    at = std::find(at, all.end(), id);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

const RevsetGraph& revset_graph() {
  static const RevsetGraph graph;
  return graph;
}

void revset_check_eval(std::string_view text) {
  const RevsetGraph& graph = revset_graph();
  static const std::vector<codec::Oid> all = graph.run("all()");
  const std::string e = "(" + std::string(text) + ")";
  const auto answer = graph.run(text);
  VARN_FUZZ_EXPECT(revset_subsequence(answer, all));
  VARN_FUZZ_EXPECT(graph.run(e + "|" + e) == answer);
  VARN_FUZZ_EXPECT(graph.run(e + "&" + e) == answer);
  VARN_FUZZ_EXPECT(graph.run(e + "&all()") == answer);
  VARN_FUZZ_EXPECT(graph.run(e + "~" + e).empty());
  std::vector<codec::Oid> rest;
  for (const auto& id : all)
    if (std::find(answer.begin(), answer.end(), id) == answer.end()) rest.push_back(id);
  VARN_FUZZ_EXPECT(graph.run("~" + e) == rest);
  for (const char* call : {"ancestors", "descendants"}) {
    const auto wider = graph.run(call + e);
    VARN_FUZZ_EXPECT(revset_subsequence(answer, wider) && revset_subsequence(wider, all));
  }
}

}  // namespace

// The graph is built once, before the AFL++ driver forks for the inputs.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  revset_check_eval("all()");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  auto expr = revset::parse_revset(text);
  if (!expr) {
    const revset::RevsetError& error = expr.error();
    VARN_FUZZ_EXPECT(error.position <= revset::revset_char_count(text));
    VARN_FUZZ_EXPECT(!revset::revset_error_display(error).empty());
    return 0;
  }
  revset_check_tree(*expr);
  // Printing copies each level's text into the next, so its cost grows with the depth of nesting
  // times the length; each visible() in an evaluation reads the graph's content again.
  if (text.size() <= 4096) {
    if (auto printed = revset_printed(*expr)) {
      auto again = revset::parse_revset(*printed);
      VARN_FUZZ_EXPECT(again.has_value() && *again == *expr);
    }
  }
  if (text.size() <= 512) revset_check_eval(text);
  return 0;
}
