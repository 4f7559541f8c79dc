#pragma once

// The local RDP client of an RDP session: the credentials stored for "localhost" with "cmdkey",
// then "mstsc" started against the forwarded port. Both are found on the executable search path.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::port_forward {

// The credentials the session holds for the peer's RDP service (never read from the environment
// and never logged).
struct RdpCredentials {
  std::string username;
  std::string password;
};

// How the programs are run; unset members run them for real.
struct RdpRunner {
  // Runs `program` with `args` and waits for it; its output is read and dropped.
  std::function<void(const std::string& program, const std::vector<std::string>& args)> run;
  // Starts `program` with `args`, standard input, output and error inherited, without waiting.
  std::function<base::Result<void>(const std::string& program,
                                   const std::vector<std::string>& args)>
      start;
};

// The arguments of the second "cmdkey" run; empty when there is nothing to store.
std::vector<std::string> cmdkey_store_args(const RdpCredentials& credentials);

// Never fails towards the caller; a client that cannot be started is logged.
void launch_rdp_client(std::uint16_t port, const RdpCredentials& credentials,
                       const RdpRunner& runner = {});

}  // namespace libquorvane::port_forward
