#include "varn-work/ere/ere.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "varn-work/ere/ere_tree.hpp"

namespace varn::work {

// The program's parts are named outside the anonymous namespace because `EreProgram`, declared
// in the header, holds them.
using EreBits = std::array<std::uint64_t, 4>;

enum class EreOp : std::uint8_t {
  kByte,       // consume one byte of class `x`, go on at the next instruction
  kSplit,      // go on at `x` and at `y`
  kJump,       // go on at `x`
  kLineStart,  // go on when at position 0
  kLineEnd,    // go on when at the line's end
  // An iteration of a repetition must consume a byte. A thread carries one bit, "consumed since
  // the innermost iteration began": an iteration begins by clearing it and may only end with it
  // set. An inner iteration that ended has consumed, so the bit is right for the outer one too,
  // and one bit serves every nesting depth.
  kIterBegin,
  kIterEnd,
  kMatch,
};

struct EreInstr {
  EreOp op = EreOp::kMatch;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct EreClass {
  EreBits exact{};
  EreBits folded{};  // with ASCII letters of either case
};

namespace {

bool ere_bit(const EreBits& bits, std::uint8_t b) {
  return (bits[b >> 6] >> (b & 63)) & 1;
}
void ere_set_bit(EreBits& bits, std::uint8_t b) {
  bits[b >> 6] |= std::uint64_t{1} << (b & 63);
}

std::uint8_t ere_lower(std::uint8_t b) {
  return b >= 'A' && b <= 'Z' ? b + 32 : b;
}
std::uint8_t ere_upper(std::uint8_t b) {
  return b >= 'a' && b <= 'z' ? b - 32 : b;
}

bool ere_word_byte(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// Saturating arithmetic for program sizes: anything past the cap is simply "too big".
constexpr std::uint64_t kEreTooBig = kEreProgramCap + 1;
std::uint64_t ere_sat_add(std::uint64_t a, std::uint64_t b) {
  return a + b > kEreTooBig ? kEreTooBig : a + b;
}
std::uint64_t ere_sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kEreTooBig / b ? kEreTooBig : ere_sat_add(a * b, 0);
}

// Each iteration consumes a byte and a line holds fewer than 2^32 bytes, so a bound at or above
// this never binds and is taken as no bound at all.
constexpr std::uint64_t kEreCountClamp = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint64_t> ere_effective_max(const EreNode& node) {
  if (node.max && *node.max >= kEreCountClamp) return std::nullopt;
  return node.max;
}

// More iterations than a line holds bytes, each consuming one: the repetition matches no line.
// It is kept as one byte of an empty class instead of being unrolled.
bool ere_never_reached(const EreNode& node) {
  return node.kind == EreKind::kRepeat && node.min > kEreCountClamp;
}

bool ere_byte_wide(const EreNode& node) {
  return node.kind == EreKind::kLiteral || node.kind == EreKind::kAnyByte ||
         node.kind == EreKind::kSet;
}

EreClass ere_class_of(const EreNode& node) {
  EreClass c;
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    bool exact = false;
    bool folded = false;
    switch (node.kind) {
      case EreKind::kLiteral:
        exact = byte == node.byte;
        folded = ere_lower(byte) == ere_lower(node.byte);
        break;
      case EreKind::kAnyByte:
        exact = folded = true;
        break;
      default: {
        auto held = [&](std::uint8_t v) {
          for (const auto& r : node.ranges) {
            if (v >= r.low && v <= r.high) return true;
          }
          return false;
        };
        exact = held(byte) != node.negated;
        folded = (held(byte) || held(ere_lower(byte)) || held(ere_upper(byte))) != node.negated;
        break;
      }
    }
    if (exact) ere_set_bit(c.exact, byte);
    if (folded) ere_set_bit(c.folded, byte);
  }
  return c;
}

// The last literal, in the pattern's order, that every match must hold: one that the top level
// reaches through nothing but single-branch groups and repetitions of at least one iteration.
std::optional<std::uint8_t> ere_required_byte(const EreTree& tree) {
  if (tree.top.size() != 1) return std::nullopt;
  std::optional<std::uint8_t> required;
  std::vector<std::uint32_t> stack(tree.top[0].rbegin(), tree.top[0].rend());
  while (!stack.empty()) {
    const EreNode& node = tree.nodes[stack.back()];
    stack.pop_back();
    switch (node.kind) {
      case EreKind::kLiteral:
        required = node.byte;
        break;
      case EreKind::kGroup:
        if (node.group.size() == 1)
          stack.insert(stack.end(), node.group[0].rbegin(), node.group[0].rend());
        break;
      case EreKind::kRepeat:
        if (node.min >= 1) stack.push_back(node.repeated);
        break;
      default:
        break;
    }
  }
  return required;
}

bool ere_line_holds(std::string_view line, std::uint8_t byte, bool ignore_case) {
  if (line.find(static_cast<char>(byte)) != std::string_view::npos) return true;
  if (!ignore_case || ere_lower(byte) == ere_upper(byte)) return false;
  const std::uint8_t other = byte == ere_lower(byte) ? ere_upper(byte) : ere_lower(byte);
  return line.find(static_cast<char>(other)) != std::string_view::npos;
}

class EreCompiler {
 public:
  explicit EreCompiler(const EreTree& tree) : tree_(tree) {}

  std::expected<std::shared_ptr<EreProgram>, EreError> run();

 private:
  // One step of emission; a node expands into further steps, so nesting and unrolling need no
  // recursion. Jump targets name labels until the end, when they are turned into addresses.
  struct Step {
    enum Kind : std::uint8_t { kNode, kEmit, kBind } kind;
    std::uint32_t value = 0;  // node index, or label
    EreInstr instr{};
  };

  std::uint32_t label() {
    labels_.push_back(0);
    return static_cast<std::uint32_t>(labels_.size() - 1);
  }
  void alternation(const EreAlternation& alts, std::vector<Step>& out);
  void expand(std::uint32_t index, std::vector<Step>& out);

  const EreTree& tree_;
  std::vector<std::uint32_t> labels_;
  std::vector<std::uint32_t> class_of_node_;
};

}  // namespace

// A state of the lazily built deterministic automaton: the byte-consuming instructions live at a
// position (exactly what the simulation would hold there), whether a match ends at that position
// away from the line's end, and whether it would at the line's end.
struct EreDfaState {
  std::vector<std::uint32_t> pcs;
  bool match_mid = false;
  bool match_end = false;
  std::array<std::int32_t, 256> next;  // -1: not computed yet
};

struct EreDfa {
  std::vector<EreDfaState> states;
  std::map<std::tuple<std::vector<std::uint32_t>, bool, bool>, std::int32_t> index;
  std::int32_t initial = -1;
  std::int32_t idle = -1;  // only a start under way, away from the line's start
};

// States kept per flag combination; past this the line goes on in the simulation, so memory stays
// bounded whatever the pattern.
inline constexpr std::size_t kEreDfaStates = 1024;

struct EreProgram {
  std::vector<EreInstr> code;
  std::vector<EreClass> classes;
  // The bytes a search can start with away from the line's edges, when no match there is empty:
  // then positions whose byte is outside these are passed over without running the automaton.
  bool first_filter = false;
  EreClass first;
  // A byte every match holds (the last such literal of the pattern): a line without it is passed
  // over at the cost of one scan for it, whatever the program's size.
  std::optional<std::uint8_t> required;
  // The cache in front of the simulation, one per (ignore_case, whole_word). It only remembers
  // answers the simulation would give; a caller on another thread meanwhile simply simulates.
  mutable std::mutex dfa_lock;
  mutable std::array<EreDfa, 4> dfa;
};

namespace {

// The closure of one thread over the instructions that consume nothing, at one position.
// `seen` marks (instruction, bit) pairs; byte-consuming instructions reached go to `out`, where
// the bit no longer matters (consuming sets it). Answers whether `kMatch` was reached.
class EreSparseSet {
 public:
  void reset(std::size_t n) {
    if (sparse_.size() < n) {
      sparse_.resize(n);
      dense_.resize(n);
    }
    size_ = 0;
  }
  void clear() { size_ = 0; }
  bool contains(std::uint32_t v) const {
    const std::uint32_t i = sparse_[v];
    return i < size_ && dense_[i] == v;
  }
  void insert(std::uint32_t v) {
    sparse_[v] = static_cast<std::uint32_t>(size_);
    dense_[size_++] = v;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::uint32_t operator[](std::size_t i) const { return dense_[i]; }

 private:
  std::vector<std::uint32_t> sparse_;
  std::vector<std::uint32_t> dense_;
  std::size_t size_ = 0;
};

struct EreScratch {
  EreSparseSet seen;
  EreSparseSet cur;
  EreSparseSet next;
  EreSparseSet spare;
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> roots;
  // The steps this line has taken (each instruction visited at a position, each live thread
  // tried against a byte) and how many it may take before the search is stopped.
  std::uint64_t steps = 0;
  std::uint64_t allowance = std::numeric_limits<std::uint64_t>::max();
  bool over() const { return steps > allowance; }
};

bool ere_closure(const EreProgram& prog, std::uint32_t pc, bool bit, bool at_start, bool at_end,
                 EreScratch& s, EreSparseSet& out) {
  s.stack.clear();
  s.stack.push_back(pc << 1 | static_cast<std::uint32_t>(bit));
  bool matched = false;
  while (!s.stack.empty()) {
    const std::uint32_t state = s.stack.back();
    s.stack.pop_back();
    ++s.steps;
    if (s.seen.contains(state)) continue;
    s.seen.insert(state);
    const std::uint32_t at = state >> 1;
    const std::uint32_t b = state & 1;
    const EreInstr& in = prog.code[at];
    switch (in.op) {
      case EreOp::kByte:
        if (!out.contains(at)) out.insert(at);
        break;
      case EreOp::kSplit:
        s.stack.push_back(in.y << 1 | b);
        s.stack.push_back(in.x << 1 | b);
        break;
      case EreOp::kJump:
        s.stack.push_back(in.x << 1 | b);
        break;
      case EreOp::kLineStart:
        if (at_start) s.stack.push_back((at + 1) << 1 | b);
        break;
      case EreOp::kLineEnd:
        if (at_end) s.stack.push_back((at + 1) << 1 | b);
        break;
      case EreOp::kIterBegin:
        s.stack.push_back((at + 1) << 1);
        break;
      case EreOp::kIterEnd:
        if (b) s.stack.push_back((at + 1) << 1 | 1);
        break;
      case EreOp::kMatch:
        matched = true;
        break;
    }
  }
  return matched;
}

void EreCompiler::alternation(const EreAlternation& alts, std::vector<Step>& out) {
  const std::uint32_t end = label();
  for (std::size_t i = 0; i < alts.size(); ++i) {
    const bool last = i + 1 == alts.size();
    std::uint32_t next = 0;
    if (!last) {
      const std::uint32_t body = label();
      next = label();
      out.push_back({Step::kEmit, 0, {EreOp::kSplit, body, next}});
      out.push_back({Step::kBind, body, {}});
    }
    for (const std::uint32_t n : alts[i]) out.push_back({Step::kNode, n, {}});
    if (!last) {
      out.push_back({Step::kEmit, 0, {EreOp::kJump, end, 0}});
      out.push_back({Step::kBind, next, {}});
    }
  }
  out.push_back({Step::kBind, end, {}});
}

void EreCompiler::expand(std::uint32_t index, std::vector<Step>& out) {
  const EreNode& node = tree_.nodes[index];
  switch (node.kind) {
    case EreKind::kLiteral:
    case EreKind::kAnyByte:
    case EreKind::kSet:
      out.push_back({Step::kEmit, 0, {EreOp::kByte, class_of_node_[index], 0}});
      return;
    case EreKind::kLineStart:
      out.push_back({Step::kEmit, 0, {EreOp::kLineStart, 0, 0}});
      return;
    case EreKind::kLineEnd:
      out.push_back({Step::kEmit, 0, {EreOp::kLineEnd, 0, 0}});
      return;
    case EreKind::kGroup:
      alternation(node.group, out);
      return;
    case EreKind::kRepeat:
      break;
  }
  if (ere_never_reached(node)) {
    out.push_back({Step::kEmit, 0, {EreOp::kByte, class_of_node_[index], 0}});
    return;
  }
  const auto max = ere_effective_max(node);
  if (max && *max == 0) return;  // min is 0 too: matches the empty string only
  // A byte-wide body always consumes, so its iterations need no check.
  const bool checked = !ere_byte_wide(tree_.nodes[node.repeated]);
  auto body = [&] {
    if (checked) out.push_back({Step::kEmit, 0, {EreOp::kIterBegin, 0, 0}});
    out.push_back({Step::kNode, node.repeated, {}});
    if (checked) out.push_back({Step::kEmit, 0, {EreOp::kIterEnd, 0, 0}});
  };
  // The sizes were checked against the cap before any expansion, so these counts are small.
  for (std::uint64_t i = 0; i < node.min; ++i) body();
  const std::uint32_t exit = label();
  if (!max) {
    const std::uint32_t loop = label();
    const std::uint32_t again = label();
    out.push_back({Step::kBind, loop, {}});
    out.push_back({Step::kEmit, 0, {EreOp::kSplit, again, exit}});
    out.push_back({Step::kBind, again, {}});
    body();
    out.push_back({Step::kEmit, 0, {EreOp::kJump, loop, 0}});
  } else {
    // Further optional iterations; declining one declines the rest.
    for (std::uint64_t i = node.min; i < *max; ++i) {
      const std::uint32_t more = label();
      out.push_back({Step::kEmit, 0, {EreOp::kSplit, more, exit}});
      out.push_back({Step::kBind, more, {}});
      body();
    }
  }
  out.push_back({Step::kBind, exit, {}});
}

std::expected<std::shared_ptr<EreProgram>, EreError> EreCompiler::run() {
  // Sizes first, bottom up (a node's parts come before it), so that an oversized program is
  // refused before anything is unrolled.
  std::vector<std::uint64_t> size(tree_.nodes.size(), 0);
  auto alternation_size = [&](const EreAlternation& alts) {
    std::uint64_t total = ere_sat_mul(alts.size() - 1, 2);
    for (const auto& seq : alts) {
      for (const std::uint32_t n : seq) total = ere_sat_add(total, size[n]);
    }
    return total;
  };
  auto prog = std::make_shared<EreProgram>();
  class_of_node_.assign(tree_.nodes.size(), 0);
  for (std::size_t i = 0; i < tree_.nodes.size(); ++i) {
    const EreNode& node = tree_.nodes[i];
    if (ere_byte_wide(node)) {
      class_of_node_[i] = static_cast<std::uint32_t>(prog->classes.size());
      prog->classes.push_back(ere_class_of(node));
      size[i] = 1;
    } else if (node.kind == EreKind::kGroup) {
      size[i] = alternation_size(node.group);
    } else if (ere_never_reached(node)) {
      class_of_node_[i] = static_cast<std::uint32_t>(prog->classes.size());
      prog->classes.push_back(EreClass{});
      size[i] = 1;
    } else if (node.kind == EreKind::kRepeat) {
      const auto max = ere_effective_max(node);
      const std::uint64_t body =
          ere_sat_add(size[node.repeated], ere_byte_wide(tree_.nodes[node.repeated]) ? 0 : 2);
      std::uint64_t total = ere_sat_mul(std::min(node.min, kEreTooBig), body);
      if (!max) {
        total = ere_sat_add(total, ere_sat_add(body, 2));
      } else {
        total = ere_sat_add(
            total, ere_sat_mul(std::min(*max - node.min, kEreTooBig), ere_sat_add(body, 1)));
      }
      size[i] = total;
    } else {
      size[i] = 1;
    }
  }
  if (ere_sat_add(alternation_size(tree_.top), 1) > kEreProgramCap) {
    return std::unexpected(EreError{
        "its repetition counts unroll past 100000 matcher steps — lower them; this matcher keeps "
        "every search linear in the content and will not run a pattern it cannot hold"});
  }

  std::vector<Step> stack;
  std::vector<Step> expansion;
  alternation(tree_.top, expansion);
  stack.assign(expansion.rbegin(), expansion.rend());
  std::vector<std::uint32_t> labelled;  // instructions whose x/y are labels
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    switch (step.kind) {
      case Step::kEmit:
        if (step.instr.op == EreOp::kSplit || step.instr.op == EreOp::kJump) {
          labelled.push_back(static_cast<std::uint32_t>(prog->code.size()));
        }
        prog->code.push_back(step.instr);
        break;
      case Step::kBind:
        labels_[step.value] = static_cast<std::uint32_t>(prog->code.size());
        break;
      case Step::kNode:
        expansion.clear();
        expand(step.value, expansion);
        stack.insert(stack.end(), expansion.rbegin(), expansion.rend());
        break;
    }
  }
  prog->code.push_back({EreOp::kMatch, 0, 0});
  prog->required = ere_required_byte(tree_);
  for (const std::uint32_t at : labelled) {
    EreInstr& in = prog->code[at];
    in.x = labels_[in.x];
    if (in.op == EreOp::kSplit) in.y = labels_[in.y];
  }

  // What a start away from both edges can do.
  EreScratch scratch;
  scratch.seen.reset(prog->code.size() * 2);
  scratch.cur.reset(prog->code.size());
  const bool empty_match = ere_closure(*prog, 0, true, false, false, scratch, scratch.cur);
  prog->first_filter = !empty_match;
  for (std::size_t i = 0; i < scratch.cur.size(); ++i) {
    const EreClass& c = prog->classes[prog->code[scratch.cur[i]].x];
    for (std::size_t w = 0; w < 4; ++w) {
      prog->first.exact[w] |= c.exact[w];
      prog->first.folded[w] |= c.folded[w];
    }
  }
  return prog;
}

EreScratch& ere_scratch() {
  thread_local EreScratch scratch;
  return scratch;
}

}  // namespace

std::expected<ErePattern, EreError> ere_compile(std::string_view pattern) {
  auto tree = ere_parse(pattern);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto prog = EreCompiler(*tree).run();
  if (!prog) return std::unexpected(std::move(prog.error()));
  return ErePattern(std::move(*prog));
}

namespace {

// The simulation from position `p`, with `s.cur` holding the byte-consuming instructions live
// there (the starts at `p` included) and any match ending at `p` already looked for. Stops once
// the line has taken more steps than it is allowed.
EreAnswer ere_simulate_from(const EreProgram& prog, std::string_view line, bool ignore_case,
                            bool whole_word, std::size_t p, EreScratch& s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const std::size_t len = line.size();
  auto starts_here = [&](std::size_t q) {
    return !whole_word || q == 0 || !ere_word_byte(bytes[q - 1]);
  };
  auto ends_here = [&](std::size_t q) {
    return !whole_word || q == len || !ere_word_byte(bytes[q]);
  };
  const EreBits& first = ignore_case ? prog.first.folded : prog.first.exact;
  // Threads reach kMatch only through a closure at some position; whether the end is admitted
  // depends on that position alone.
  auto start_at = [&](std::size_t q, EreSparseSet& out) {
    return starts_here(q) && ere_closure(prog, 0, true, q == 0, q == len, s, out) && ends_here(q);
  };
  while (p < len) {
    if (s.cur.empty() && prog.first_filter) {
      // Nothing is under way: the next thread that can live starts where its first byte is.
      std::size_t q = p + 1;
      while (q < len && !(ere_bit(first, bytes[q]) && starts_here(q))) ++q;
      s.seen.clear();
      if (start_at(q, s.cur)) return EreAnswer::kMatch;
      p = q;
      continue;
    }
    const std::uint8_t b = bytes[p];
    s.seen.clear();
    s.next.clear();
    const std::size_t live = s.cur.size();
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < live; ++i) {
      const std::uint32_t at = s.cur[i];
      const EreClass& c = prog.classes[prog.code[at].x];
      if (!ere_bit(ignore_case ? c.folded : c.exact, b)) continue;
      // A byte followed by a byte (a literal run, an unrolled count) has nothing to close over.
      if (prog.code[at + 1].op == EreOp::kByte) {
        ++moved;
        if (!s.next.contains(at + 1)) s.next.insert(at + 1);
        continue;
      }
      if (ere_closure(prog, at + 1, true, false, p + 1 == len, s, s.next) && ends_here(p + 1)) {
        return EreAnswer::kMatch;
      }
    }
    s.steps += live + moved;
    ++p;
    if (start_at(p, s.next)) return EreAnswer::kMatch;
    if (s.over()) return EreAnswer::kOverBudget;
    std::swap(s.cur, s.next);
  }
  return EreAnswer::kNoMatch;
}

void ere_prepare(const EreProgram& prog, EreScratch& s) {
  s.seen.reset(prog.code.size() * 2);
  s.cur.reset(prog.code.size());
  s.next.reset(prog.code.size());
  s.spare.reset(prog.code.size());
}

EreAnswer ere_simulate(const EreProgram& prog, std::string_view line, bool ignore_case,
                       bool whole_word, EreScratch& s) {
  ere_prepare(prog, s);
  // Position 0 always admits a start.
  if (ere_closure(prog, 0, true, true, line.empty(), s, s.cur) &&
      (!whole_word || line.empty() || !ere_word_byte(static_cast<std::uint8_t>(line[0])))) {
    return EreAnswer::kMatch;
  }
  return ere_simulate_from(prog, line, ignore_case, whole_word, 0, s);
}

// The state for the closures of `s.roots` (at_start only for the line's first position), or -1
// when the cache is full.
std::int32_t ere_dfa_intern(const EreProgram& prog, EreDfa& dfa, bool at_start, EreScratch& s) {
  s.seen.clear();
  s.next.clear();
  bool mid = false;
  for (const std::uint32_t r : s.roots)
    mid |= ere_closure(prog, r, true, at_start, false, s, s.next);
  s.seen.clear();
  s.spare.clear();
  bool end = false;
  for (const std::uint32_t r : s.roots)
    end |= ere_closure(prog, r, true, at_start, true, s, s.spare);
  std::vector<std::uint32_t> pcs;
  pcs.reserve(s.next.size());
  for (std::size_t i = 0; i < s.next.size(); ++i) pcs.push_back(s.next[i]);
  std::sort(pcs.begin(), pcs.end());
  auto key = std::make_tuple(std::move(pcs), mid, end);
  if (auto found = dfa.index.find(key); found != dfa.index.end()) return found->second;
  if (dfa.states.size() >= kEreDfaStates) return -1;
  EreDfaState state;
  state.pcs = std::get<0>(key);
  state.match_mid = mid;
  state.match_end = end;
  state.next.fill(-1);
  dfa.states.push_back(std::move(state));
  const auto id = static_cast<std::int32_t>(dfa.states.size() - 1);
  dfa.index.emplace(std::move(key), id);
  return id;
}

std::int32_t ere_dfa_step(const EreProgram& prog, EreDfa& dfa, std::int32_t from, std::uint8_t b,
                          bool ignore_case, bool whole_word, EreScratch& s) {
  s.roots.clear();
  for (const std::uint32_t at : dfa.states[from].pcs) {
    const EreClass& c = prog.classes[prog.code[at].x];
    if (ere_bit(ignore_case ? c.folded : c.exact, b)) s.roots.push_back(at + 1);
  }
  if (!whole_word || !ere_word_byte(b)) s.roots.push_back(0);
  const std::int32_t to = ere_dfa_intern(prog, dfa, false, s);
  if (to >= 0) dfa.states[from].next[b] = to;
  return to;
}

}  // namespace

namespace {

// The cache of automaton states in front of the simulation, which takes over where the cache has
// no room (or another thread holds it).
EreAnswer ere_run(const EreProgram& prog, std::string_view line, bool ignore_case, bool whole_word,
                  EreScratch& s) {
  std::unique_lock lock(prog.dfa_lock, std::try_to_lock);
  if (!lock.owns_lock() || line.empty()) {
    return ere_simulate(prog, line, ignore_case, whole_word, s);
  }
  EreDfa& dfa = prog.dfa[(ignore_case ? 1 : 0) + (whole_word ? 2 : 0)];
  ere_prepare(prog, s);
  if (dfa.initial < 0) {
    s.roots.assign(1, 0);
    dfa.initial = ere_dfa_intern(prog, dfa, true, s);
    if (!whole_word && prog.first_filter) dfa.idle = ere_dfa_intern(prog, dfa, false, s);
    if (dfa.initial < 0) return ere_simulate(prog, line, ignore_case, whole_word, s);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const std::size_t len = line.size();
  const EreBits& first = ignore_case ? prog.first.folded : prog.first.exact;
  std::int32_t state = dfa.initial;
  for (std::size_t p = 0; p < len; ++p) {
    if (state == dfa.idle) {
      // Only a start is under way, and a byte it cannot begin with leads back here.
      while (p < len && !ere_bit(first, bytes[p])) ++p;
      if (p == len) break;
    }
    const std::uint8_t b = bytes[p];
    if (dfa.states[state].match_mid && (!whole_word || !ere_word_byte(b))) {
      return EreAnswer::kMatch;
    }
    std::int32_t next = dfa.states[state].next[b];
    if (next < 0) {
      next = ere_dfa_step(prog, dfa, state, b, ignore_case, whole_word, s);
      if (s.over()) return EreAnswer::kOverBudget;
    }
    if (next < 0) {
      // The cache is full: the simulation takes over from here.
      s.cur.clear();
      for (const std::uint32_t at : dfa.states[state].pcs) s.cur.insert(at);
      return ere_simulate_from(prog, line, ignore_case, whole_word, p, s);
    }
    state = next;
  }
  return dfa.states[state].match_end ? EreAnswer::kMatch : EreAnswer::kNoMatch;
}

// One line under the budget: the steps it took are added to what the search has spent.
EreAnswer ere_budgeted(const ErePattern& pattern, std::string_view line, bool ignore_case,
                       bool whole_word, EreBudget& budget, bool simulated) {
  if (budget.spent > budget.cap) return EreAnswer::kOverBudget;
  const EreProgram& prog = pattern.program();
  if (prog.required && !ere_line_holds(line, *prog.required, ignore_case)) {
    return EreAnswer::kNoMatch;
  }
  EreScratch& s = ere_scratch();
  s.steps = 0;
  s.allowance = budget.cap - budget.spent;
  const EreAnswer answer = simulated ? ere_simulate(prog, line, ignore_case, whole_word, s)
                                     : ere_run(prog, line, ignore_case, whole_word, s);
  budget.spent = s.steps > budget.cap - budget.spent ? budget.cap + 1 : budget.spent + s.steps;
  return answer;
}

}  // namespace

EreAnswer ere_search_line(const ErePattern& pattern, std::string_view line, bool ignore_case,
                          bool whole_word, EreBudget& budget) {
  return ere_budgeted(pattern, line, ignore_case, whole_word, budget, false);
}

bool ere_line_matches(const ErePattern& pattern, std::string_view line, bool ignore_case,
                      bool whole_word) {
  EreBudget unbounded{.cap = std::numeric_limits<std::uint64_t>::max() - 1};
  return ere_budgeted(pattern, line, ignore_case, whole_word, unbounded, false) ==
         EreAnswer::kMatch;
}

bool ere_line_matches_simulated(const ErePattern& pattern, std::string_view line, bool ignore_case,
                                bool whole_word) {
  EreBudget unbounded{.cap = std::numeric_limits<std::uint64_t>::max() - 1};
  return ere_budgeted(pattern, line, ignore_case, whole_word, unbounded, true) == EreAnswer::kMatch;
}

}  // namespace varn::work
