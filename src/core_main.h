#pragma once

namespace libquorvane {

// Start-up of every role of the program; returns the process exit code.
int core_main(int argc, char** argv);

}  // namespace libquorvane
