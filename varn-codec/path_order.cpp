#include "varn-codec/path_order.hpp"

#include <algorithm>
#include <cstring>

namespace varn::codec {

namespace {

enum class Kind { Root = 0, Current = 1, Parent = 2, Normal = 3 };

struct Component {
  Kind kind;
  std::string_view text;
};

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

// Walks a path's components without copying.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {
    if (!rest_.empty() && is_sep(rest_.front())) {
      pending_root_ = true;
    } else if (!rest_.empty() && rest_.front() == '.' && (rest_.size() == 1 || is_sep(rest_[1]))) {
      pending_current_ = true;
      rest_.remove_prefix(1);
    }
  }

  bool next(Component& out) {
    if (pending_root_) {
      pending_root_ = false;
      out = {Kind::Root, {}};
      return true;
    }
    if (pending_current_) {
      pending_current_ = false;
      out = {Kind::Current, {}};
      return true;
    }
    while (!rest_.empty()) {
      std::size_t end = 0;
      while (end < rest_.size() && !is_sep(rest_[end])) ++end;
      std::string_view seg = rest_.substr(0, end);
      rest_.remove_prefix(end < rest_.size() ? end + 1 : end);
      if (seg.empty() || seg == ".") continue;
      out = {seg == ".." ? Kind::Parent : Kind::Normal, seg};
      return true;
    }
    return false;
  }

 private:
  std::string_view rest_;
  bool pending_root_ = false;
  bool pending_current_ = false;
};

int compare_bytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  if (n) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Only ordinary components joined by single '/': no backslash, no leading or trailing
// separator, no empty, "." or ".." component. Nearly every path a tree holds is plain. Only a
// separator needs a look at what follows it, so most bytes cost two comparisons.
bool plain_path(std::string_view path) {
  const std::size_t n = path.size();
  if (n == 0) return true;
  const char* p = path.data();
  if (p[0] == '/' || p[n - 1] == '/') return false;
  // A dot component at `at` (the start of a component): "." or "..", up to a separator or the end.
  const auto dot_component = [&](std::size_t at) {
    if (p[at] != '.') return false;
    if (at + 1 == n || p[at + 1] == '/') return true;
    return p[at + 1] == '.' && (at + 2 == n || p[at + 2] == '/');
  };
  if (dot_component(0)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') return false;
    // The last byte is no separator, so one follows every separator.
    if (c == '/' && (p[i + 1] == '/' || dot_component(i + 1))) return false;
  }
  return true;
}

// Two plain paths: at the first byte where they differ, a path whose component ends there comes
// first, otherwise the smaller byte; a path that ends first is a prefix and comes first. The
// answers of the component walk, without splitting either path.
int compare_plain_paths(std::string_view a, std::string_view b) {
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at_a == a.end()) return at_b == b.end() ? 0 : -1;
  if (at_b == b.end()) return 1;
  if (*at_a == '/') return -1;
  if (*at_b == '/') return 1;
  return static_cast<unsigned char>(*at_a) < static_cast<unsigned char>(*at_b) ? -1 : 1;
}

}  // namespace

int compare_paths(std::string_view a, std::string_view b) {
  if (plain_path(a) && plain_path(b)) return compare_plain_paths(a, b);
  Components ca(a), cb(b);
  for (;;) {
    Component x, y;
    bool hx = ca.next(x);
    bool hy = cb.next(y);
    if (!hx || !hy) return hx == hy ? 0 : (hx ? 1 : -1);
    if (x.kind != y.kind) return static_cast<int>(x.kind) < static_cast<int>(y.kind) ? -1 : 1;
    if (x.kind == Kind::Normal) {
      int c = compare_bytes(x.text, y.text);
      if (c != 0) return c;
    }
  }
}

}  // namespace varn::codec
