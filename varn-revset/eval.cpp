#include "varn-revset/eval.hpp"

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "varn-codec/change_node.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-revset/parser.hpp"

// A context indexes the graph once per evaluation: every held version by its position in the
// engine's topological order, then every parent a held version names that the graph does not
// hold. Sets are bitsets over those indexes, so set operations are word operations and the final
// answer is read off in topological order. The tree is evaluated as a loop over its nodes
// (children first), never by recursion.

namespace varn::revset {

namespace {

// A set of versions as a bitset over a context's indexes.
class RevsetSet {
 public:
  explicit RevsetSet(std::size_t size) : words_((size + 63) / 64, 0) {}

  bool contains(std::uint32_t index) const { return (words_[index / 64] >> (index % 64)) & 1; }
  void insert(std::uint32_t index) { words_[index / 64] |= std::uint64_t{1} << (index % 64); }

  RevsetSet& operator|=(const RevsetSet& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
    return *this;
  }
  RevsetSet& operator&=(const RevsetSet& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
    return *this;
  }
  // Removes the other's members.
  RevsetSet& subtract(const RevsetSet& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= ~other.words_[i];
    return *this;
  }
  // Calls fn with each member's index, ascending.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        fn(static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
      }
    }
  }

 private:
  std::vector<std::uint64_t> words_;
};

// What one evaluation reads: the graph indexed, the heads, and for visible() the content reader
// and the time. It borrows the engine and the reader, which outlive it unchanged.
class RevsetContext {
 public:
  RevsetContext(const core::Engine& engine, const core::ContentReader& reader, std::uint64_t now);

  // Held versions first, in topological order (the universe), then the parents held versions
  // name that the graph does not hold.
  std::size_t universe_size() const { return held_; }
  std::size_t index_count() const { return ids_.size(); }
  // Built by the engine when first asked: a set that tests no node's fields builds none.
  const codec::ChangeNode& node_at(std::uint32_t index) const {
    return *engine_.graph_node(ids_[index]);
  }
  std::optional<std::uint32_t> index_of(const codec::Oid& id) const;
  std::span<const std::uint32_t> parents_of(std::uint32_t index) const;
  std::span<const std::uint32_t> children_of(std::uint32_t index) const;
  const std::vector<codec::Oid>& heads() const { return heads_; }
  const core::ContentReader& reader() const { return reader_; }
  std::uint64_t now() const { return now_; }
  // The members that are held versions, in topological order.
  std::vector<codec::Oid> in_universe_order(const RevsetSet& set) const;

 private:
  const core::Engine& engine_;
  const core::ContentReader& reader_;
  std::uint64_t now_;
  std::vector<codec::Oid> ids_;
  std::size_t held_ = 0;
  std::unordered_map<codec::Oid, std::uint32_t> index_;
  // Parents and children of every index, each list in the spans of one array; a parent the graph
  // does not hold has neither parents nor a node.
  std::vector<std::uint32_t> parent_start_, parent_list_;
  std::vector<std::uint32_t> child_start_, child_list_;
  std::vector<codec::Oid> heads_;
};

RevsetContext::RevsetContext(const core::Engine& engine, const core::ContentReader& reader,
                             std::uint64_t now)
    : engine_(engine), reader_(reader), now_(now), ids_(engine.graph_ids_topo()) {
  const std::size_t held = ids_.size();
  held_ = held;
  index_.reserve(held);
  for (std::size_t i = 0; i < held; ++i) index_.emplace(ids_[i], static_cast<std::uint32_t>(i));
  // Parents in recorded order; a parent the graph does not hold gets the next free index.
  parent_start_.reserve(held + 1);
  for (std::size_t i = 0; i < held; ++i) {
    parent_start_.push_back(static_cast<std::uint32_t>(parent_list_.size()));
    for (const codec::Oid& parent : engine.graph_parents(ids_[i])) {
      auto [found, added] = index_.try_emplace(parent, static_cast<std::uint32_t>(ids_.size()));
      if (added) ids_.push_back(parent);
      parent_list_.push_back(found->second);
    }
  }
  parent_start_.resize(ids_.size() + 1, static_cast<std::uint32_t>(parent_list_.size()));
  // Children: each held version appended to its parents' lists in topological order.
  child_start_.assign(ids_.size() + 1, 0);
  for (std::uint32_t parent : parent_list_) ++child_start_[parent + 1];
  for (std::size_t i = 1; i < child_start_.size(); ++i) child_start_[i] += child_start_[i - 1];
  child_list_.resize(parent_list_.size());
  std::vector<std::uint32_t> fill(child_start_.begin(), child_start_.end() - 1);
  for (std::uint32_t child = 0; child < held; ++child) {
    for (std::uint32_t parent : parents_of(child)) child_list_[fill[parent]++] = child;
  }
  heads_ = engine.graph_heads();
}

std::optional<std::uint32_t> RevsetContext::index_of(const codec::Oid& id) const {
  auto found = index_.find(id);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

std::span<const std::uint32_t> RevsetContext::parents_of(std::uint32_t index) const {
  return std::span(parent_list_)
      .subspan(parent_start_[index], parent_start_[index + 1] - parent_start_[index]);
}

std::span<const std::uint32_t> RevsetContext::children_of(std::uint32_t index) const {
  return std::span(child_list_)
      .subspan(child_start_[index], child_start_[index + 1] - child_start_[index]);
}

std::vector<codec::Oid> RevsetContext::in_universe_order(const RevsetSet& set) const {
  std::vector<codec::Oid> out;
  set.for_each([&](std::uint32_t index) {
    if (index < universe_size()) out.push_back(ids_[index]);
  });
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the bytes' lower-case hex form begins with the prefix; compared digit by digit, so no
// id is encoded.
bool hex_form_starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (prefix.size() > bytes.size() * 2) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    const std::uint8_t byte = bytes[k / 2];
    const unsigned nibble = (k % 2 == 0) ? byte >> 4 : byte & 0x0F;
    if (prefix[k] != kDigits[nibble]) return false;
  }
  return true;
}

// Evaluates a tree node by node in the order they are stored, children before parents, keeping
// the sets of the subtrees not yet taken by a parent on a stack: the stack of a postfix reading.
class RevsetEvaluator {
 public:
  explicit RevsetEvaluator(const RevsetContext& context) : c_(context) {}

  RevsetSet run(const RevsetExpr& expr) {
    expr.root();  // a broken invariant unless the nodes make one tree
    std::vector<RevsetSet> values;
    for (const RevsetNode& node : expr.nodes()) {
      switch (node_arity(node.kind)) {
        case 0:
          values.push_back(leaf(node));
          break;
        case 1:
          values.back() = unary(node.kind, values.back());
          break;
        default: {
          RevsetSet right = std::move(values.back());
          values.pop_back();
          binary(node.kind, values.back(), right);
        }
      }
    }
    return std::move(values.back());
  }

 private:
  RevsetSet empty() const { return RevsetSet(c_.index_count()); }

  RevsetSet universe() const {
    RevsetSet out = empty();
    for (std::uint32_t i = 0; i < c_.universe_size(); ++i) out.insert(i);
    return out;
  }

  // The held versions for which the test holds.
  template <class Test>
  RevsetSet held_where(Test&& test) const {
    RevsetSet out = empty();
    for (std::uint32_t i = 0; i < c_.universe_size(); ++i) {
      if (test(c_.node_at(i))) out.insert(i);
    }
    return out;
  }

  RevsetSet leaf(const RevsetNode& node) {
    switch (node.kind) {
      case NodeKind::kWorking:
        return held_where([](const codec::ChangeNode& n) {
          return n.author_key.has_value() && !n.signature.has_value();
        });
      case NodeKind::kHead: {
        RevsetSet out = empty();
        for (const codec::Oid& head : c_.heads()) {
          if (auto index = c_.index_of(head); index && *index < c_.universe_size()) {
            out.insert(*index);
          }
        }
        return out;
      }
      case NodeKind::kHeadSteps:
        return head_steps(node.steps);
      case NodeKind::kIdPrefix: {
        const std::string prefix = ascii_lower(node.text);
        return held_where([&](const codec::ChangeNode& n) {
          return hex_form_starts_with(n.version_id.span(), prefix);
        });
      }
      case NodeKind::kAll:
        return universe();
      case NodeKind::kVisible:
        if (!visible_) visible_ = visible();
        return *visible_;
      case NodeKind::kAuthor: {
        const std::string prefix = ascii_lower(node.text);
        return held_where([&](const codec::ChangeNode& n) {
          return n.author_key.has_value() && hex_form_starts_with(n.author_key->span(), prefix);
        });
      }
      case NodeKind::kDescription:
        return held_where([&](const codec::ChangeNode& n) {
          return n.message.find(node.text) != std::string::npos;
        });
      default:
        invariant_broken("a revset node with children evaluated as a leaf");
    }
  }

  RevsetSet unary(NodeKind kind, const RevsetSet& x) {
    switch (kind) {
      case NodeKind::kAncestors:
        return reach(x, &RevsetContext::parents_of, nullptr);
      case NodeKind::kDescendants:
        return reach(x, &RevsetContext::children_of, nullptr);
      case NodeKind::kComplement:
        return universe().subtract(x);
      default:
        invariant_broken("a revset node evaluated with one child that takes another number");
    }
  }

  void binary(NodeKind kind, RevsetSet& x, const RevsetSet& y) {
    switch (kind) {
      case NodeKind::kRange: {
        // ancestors(y) minus ancestors(x): the walk from y stops at ancestors of x, whose own
        // ancestors are all ancestors of x too.
        const RevsetSet stop = reach(x, &RevsetContext::parents_of, nullptr);
        x = reach(y, &RevsetContext::parents_of, &stop);
        return;
      }
      case NodeKind::kUnion:
        x |= y;
        return;
      case NodeKind::kIntersection:
        x &= y;
        return;
      case NodeKind::kDifference:
        x.subtract(y);
        return;
      default:
        invariant_broken("a revset node evaluated with two children that takes another number");
    }
  }

  // The seeds and everything reached from them along the edges, each expanded once; members of
  // `stop` are neither entered nor expanded.
  RevsetSet reach(const RevsetSet& seeds,
                  std::span<const std::uint32_t> (RevsetContext::*edges)(std::uint32_t) const,
                  const RevsetSet* stop) const {
    RevsetSet out = empty();
    std::vector<std::uint32_t> work;
    seeds.for_each([&](std::uint32_t index) { work.push_back(index); });
    while (!work.empty()) {
      const std::uint32_t index = work.back();
      work.pop_back();
      if (out.contains(index) || (stop != nullptr && stop->contains(index))) continue;
      out.insert(index);
      for (std::uint32_t next : (c_.*edges)(index)) {
        if (!out.contains(next)) work.push_back(next);
      }
    }
    return out;
  }

  RevsetSet head_steps(std::uint32_t steps) const {
    RevsetSet out = empty();
    for (const codec::Oid& head : c_.heads()) {
      auto index = c_.index_of(head);
      // A head neither held nor named as a parent has no parents and no children: whatever it
      // adds to a set, nothing reaches from it and the answer drops it.
      if (!index) continue;
      // A first-parent line is at most as long as there are indexes; a count beyond that ends
      // at a version without parents first.
      if (steps >= c_.index_count()) continue;
      std::uint32_t at = *index;
      bool reached = true;
      for (std::uint32_t step = 0; step < steps; ++step) {
        const auto parents = c_.parents_of(at);
        if (parents.empty()) {
          reached = false;
          break;
        }
        at = parents.front();
      }
      if (reached) out.insert(at);
    }
    return out;
  }

  // Versions all of whose entries open at the context's time. Versions share most of their
  // objects, so each address is read once per evaluation.
  RevsetSet visible() const {
    std::unordered_map<codec::Oid, bool> opens;
    auto opens_now = [&](const codec::Oid& address) {
      auto [found, added] = opens.try_emplace(address, false);
      if (added) found->second = c_.reader().read_content_for_merge(address, c_.now()).has_value();
      return found->second;
    };
    return held_where([&](const codec::ChangeNode& n) {
      codec::ManifestAddressWalk walk(n.manifest);
      while (auto address = walk.next()) {
        if (!opens_now(*address)) return false;
      }
      return true;
    });
  }

  const RevsetContext& c_;
  // visible() is the same set wherever it appears in one evaluation; computed on first use.
  std::optional<RevsetSet> visible_;
};

// The set of the expression's root.
RevsetSet eval_revset(const RevsetContext& context, const RevsetExpr& expr) {
  return RevsetEvaluator(context).run(expr);
}

}  // namespace

std::vector<codec::Oid> run_revset(const RevsetExpr& expr, const core::Engine& engine,
                                   const core::ContentReader& reader, std::uint64_t now) {
  const RevsetContext context(engine, reader, now);
  return context.in_universe_order(eval_revset(context, expr));
}

}  // namespace varn::revset
