// forge-double --dir <d> [--addr <host:port>] [--grant-batch] [--standing-supersede]
//              [--retention-days <n>] [--not-forge]
// Serves until killed.

#include <cstdio>
#include <string>
#include <vector>

#include "tests/forge_double/forge_double.hpp"

// Flags are parsed before the forge is opened, so a bad flag exits with 2 and opens nothing.
// Failing to open or to serve exits with 1. In each case the reason goes to stderr, where a caller
// can read it.
int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  auto options = varn::forge_double::parse_double_flags(words);
  if (!options) {
    std::fprintf(stderr, "forge-double: %s\n", options.error().c_str());
    return 2;
  }
  auto forge = varn::forge_double::ForgeDouble::open(std::move(*options));
  if (!forge) {
    std::fprintf(stderr, "forge-double: %s\n", forge.error().c_str());
    return 1;
  }
  if (auto served = varn::forge_double::serve_double(**forge); !served) {
    std::fprintf(stderr, "forge-double: %s\n", served.error().c_str());
    return 1;
  }
  return 0;
}
