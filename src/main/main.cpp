// The process entry: everything the program is made of is built by the composition root
// (program_wiring.cpp and the files beside it), and nowhere else.

#include "src/main/program_main.h"
#include "src/main/program_wiring.h"
#include "src/server/start/server_ipc_services.h"

int main(int argc, char** argv) {
  // Never destroyed: the process ends inside end_server_process, while threads that the role
  // bodies started still use the pool.
  vqz_common::runtime::BlockingPool blocking(quorvane::kBlockingThreads);
  const auto wiring = quorvane::wire_program(blocking);
  const int code = quorvane::program_main(argc, argv, wiring);
  // Detached threads may still run here (the server start beside a window, and what it
  // started): the process ends without destroying the objects they use.
  libquorvane::server::end_server_process(code);
}
