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

}  // namespace

int compare_paths(std::string_view a, std::string_view b) {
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
