#include "src/core_main.h"

int main(int argc, char** argv) { return libquorvane::core_main(argc, argv); }
