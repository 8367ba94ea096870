/*
 * Cages control characters first and judges the caged text, so the plain test and the quoting both
 * see what will be printed.
 */
#include "varn-work/render/shell_words.hpp"

#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

bool shell_words_plain_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::string paste_ready_word(std::string_view text) {
  const std::string caged = cage_control_chars(text);
  bool plain = !caged.empty();
  for (const char c : caged) plain = plain && shell_words_plain_char(c);
  if (plain) return caged;
  std::string word = "'";
  for (const char c : caged) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens them.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

}  // namespace varn::work
