#include "src/core_main/cli_program.h"

int main(int argc, char** argv) { return libquorvane::core_main::program_main(argc, argv); }
