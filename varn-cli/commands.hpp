#pragma once
// The command-line contract: one static row per verb. The flag scan, PATH rebasing, the argument
// accessors and the help printer all read these same rows, so a flag a row does not declare is
// refused everywhere and a verb's help lists exactly the flags its row accepts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "varn-cli/outcome.hpp"

namespace varn::cli {

class VerbArgs;

namespace detail {
// Called only when a table literal overflows a list's capacity; not being constexpr, it turns
// that mistake into a compile error.
[[noreturn]] void table_list_overflow();
}  // namespace detail

// A list of words held as one blank-separated literal ("--path -n --remote"), so every table row
// stays a compile-time constant without a named array per list.
class WordList {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    constexpr Iterator() = default;
    constexpr Iterator(std::string_view rest) : rest_(rest) { settle(); }
    constexpr std::string_view operator*() const { return rest_.substr(0, rest_.find(' ')); }
    constexpr Iterator& operator++() {
      const auto blank = rest_.find(' ');
      rest_ = blank == std::string_view::npos ? std::string_view{} : rest_.substr(blank);
      settle();
      return *this;
    }
    constexpr Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    constexpr bool operator==(const Iterator& other) const {
      return rest_.size() == other.rest_.size();
    }

   private:
    constexpr void settle() {
      while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    }
    std::string_view rest_;
  };

  constexpr WordList() = default;
  constexpr WordList(const char* text) : text_(text) {}
  constexpr WordList(std::string_view text) : text_(text) {}

  constexpr Iterator begin() const { return Iterator(text_); }
  constexpr Iterator end() const { return Iterator(); }
  constexpr bool empty() const { return begin() == end(); }
  constexpr bool contains(std::string_view word) const {
    for (std::string_view w : *this) {
      if (w == word) return true;
    }
    return false;
  }

 private:
  std::string_view text_;
};

// A short list of fixed capacity, constant-initialisable from a braced list.
template <typename T, std::size_t N>
class FixedList {
 public:
  constexpr FixedList() = default;
  constexpr FixedList(std::initializer_list<T> items) {
    if (items.size() > N) detail::table_list_overflow();
    for (const T& item : items) items_[size_++] = item;
  }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

// What a positional word is: a PATH (cwd-relative, rebased to repository-relative slash form), a
// pattern (root-relative, never rebased) or a plain word.
enum class ArgKind : std::uint8_t { kPath = 0, kPattern = 1, kWord = 2 };

// A named flag set that several rows share.
struct FlagGroup {
  std::string_view name{};
  WordList value_flags{};
  WordList switch_flags{};
  WordList path_flags{};
  std::optional<ArgKind> trailing{};  // the kind of the words the group adds after "--"
};

struct FlagArity {
  std::string_view flag;
  std::size_t count = 0;
};

struct PositionalSpec {
  FixedList<ArgKind, 3> kinds{};
  WordList path_flags{};
  FixedList<const FlagGroup*, 2> groups{};
  FixedList<FlagArity, 3> flag_arity{};
  std::optional<ArgKind> trailing{};  // the kind of words beyond the declared positionals
};

// The argument description shared by a row and a sub-command leaf. A leaf's verb is two words.
struct ArgSpec {
  std::string_view program = "varn";
  std::string_view verb{};
  WordList value_flags{};
  WordList switch_flags{};
  PositionalSpec positional{};
};

// Which parts of the repository a verb may read.
struct RepoNeed {
  bool graph = true;
  bool objects = true;
};

using VerbHandler = VerbResult (*)(const VerbArgs&);

// One COMMANDS row: the argument description, the handler and what it may read.
struct CommandSpec : ArgSpec {
  VerbHandler handler = nullptr;
  RepoNeed need;
};

// The one flag group: `--path <PATH>` repeated, and PATHs after "--".
extern const FlagGroup kPathspecGroup;

// The table, in its fixed order (87 rows).
extern const std::span<const CommandSpec> COMMANDS;

// The spec that stands in when the first word names no row (help, version, an unknown word).
extern const ArgSpec DEFAULT_SPEC;
// `bisect` has no row: it is dispatched before the table, against this spec.
extern const ArgSpec BISECT_SPEC;

// The first row whose verb equals the word byte for byte.
const CommandSpec* find_row(std::string_view verb);

// True when the word is a value flag of the ArgSpec or of one of its groups.
bool spec_takes_value(const ArgSpec& spec, std::string_view word);
bool spec_takes_switch(const ArgSpec& spec, std::string_view word);
// True when the ArgSpec or one of its groups declares the flag, as value flag or switch.
bool spec_declares_flag(const ArgSpec& spec, std::string_view word);
// True when the flag's value is a PATH (the ArgSpec's or a group's path-valued flags).
bool spec_path_flag(const ArgSpec& spec, std::string_view word);
// The kind of the first group that adds trailing words, if any.
std::optional<ArgKind> first_group_trailing(const ArgSpec& spec);

}  // namespace varn::cli
