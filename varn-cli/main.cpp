#include "varn-cli/dispatch.hpp"

int main(int argc, char** argv) { return varn::cli::cli_main(argc, argv); }
