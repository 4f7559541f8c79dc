#include "src/cli_program.h"

int main(int argc, char** argv) { return libquorvane::program_main(argc, argv); }
