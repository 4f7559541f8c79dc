#include "src/core_main.h"

#include <cstdio>
#include <string_view>

#include "src/version.h"

namespace libquorvane {

int core_main(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view first = argv[1];
    if (first == "--version") {
      std::printf("%s\n", kVersion);
      return 0;
    }
    if (first == "--build-date") {
      std::printf("%s\n", kBuildDate);
      return 0;
    }
  }
  std::fprintf(stderr, "pelvantor: this role is not available in this build yet\n");
  return 1;
}

}  // namespace libquorvane
