#include "varn-cli/dispatch.hpp"

#if defined(__SANITIZE_ADDRESS__)
// libgit2's regular-expression search, run when it reads a repository's extensions (format 1:
// every partial clone), leaves the system pcre2's match data unfreed. The leak is the library's,
// bounded per open; the sanitizer build would otherwise fail every such read.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpcre2-8.so\n";
}
// A verb's standard error stays its own: the sanitizer names the suppressions only on demand.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif

int main(int argc, char** argv) {
  return varn::cli::cli_main(argc, argv);
}
