#pragma once

#include <string>
#include <vector>

namespace vqz_common::config {

inline constexpr int kRendezvousPort = 21116;

// The ID server fixed for this process (address with port), which outranks every option. The
// shipped program fixes none; only a test sets one (store_test_support.h).
std::string fixed_rendezvous_server();

// The server named at run time, read in the same position by every chooser; nothing in this
// build names one, so it is always empty.
std::string runtime_rendezvous_server();

// The product family's public ID server (host only).
const std::vector<std::string>& builtin_rendezvous_servers();

// The server to contact now, always with a port (":21116" is appended when the choice has no
// colon at all, so a bare IPv6 address is left as it is). Order: the fixed server, the
// "custom-rendezvous-server" option, the runtime server, the fastest measured server stored in
// Config2, the first candidate.
std::string get_rendezvous_server();

// The candidates, never empty, entries as written: the fixed server, else the custom option,
// else the runtime server, else (for a serial of 4 or more) the dotted pieces of the
// "rendezvous-servers" option, else the built-in list.
std::vector<std::string> get_rendezvous_servers();

}  // namespace vqz_common::config
