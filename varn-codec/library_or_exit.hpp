#pragma once
// A library varn opens at its first use (libgit2, libcrypto), for a caller with no way to carry
// the error of one that cannot be opened: that is a broken installation, so the error is written
// to standard error and the process ends with the status the dynamic loader gives a program whose
// library is missing (127), as a linked varn did before anything ran. The store's files are
// replaced atomically, so ending here loses nothing already recorded.

#include <expected>
#include <string>

namespace varn::codec {

[[noreturn]] void exit_for_missing_library(const std::string& error);

template <class Table>
const Table& library_or_exit(const std::expected<const Table*, std::string>& library) {
  if (!library) exit_for_missing_library(library.error());
  return **library;
}

}  // namespace varn::codec
