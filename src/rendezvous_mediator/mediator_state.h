#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The switches the rendezvous mediators of one server cycle share: a stop flag that ends every
// mediator of the cycle, a flag that asks the server start for a quick new cycle, and the time
// stamp the mediators measure their quiet time from.
namespace libquorvane::rendezvous_mediator {

bool mediator_should_stop();
void set_mediator_stop(bool stop);
bool mediator_restart_requested();
void set_mediator_restart_requested(bool requested);

// Sets both flags and logs "server restart".
void restart_rendezvous_mediator();

// Cleared by the server start at the beginning of each cycle in which mediators run.
void clear_mediator_flags();

using MediatorInstant = std::chrono::steady_clock::time_point;
std::optional<MediatorInstant> mediator_time_stamp();
void set_mediator_time_stamp(std::optional<MediatorInstant> instant);
// Whether more than `limit` has passed since the time stamp (true when it is unset).
bool mediator_time_stamp_older_than(std::chrono::milliseconds limit, MediatorInstant now);

// The ID server that last answered a key registration with "UUID_MISMATCH" (empty: none). A
// mediator does not register its key there again until the server start empties it at the
// beginning of the next cycle.
std::string uuid_mismatch_server();
void set_uuid_mismatch_server(std::string server);

// Set while an ID server answers that this device must first be released there; the "Deployed"
// request clears it.
bool deployment_required();
void set_deployment_required(bool required);

inline constexpr const char* kNotDeployedText =
    "Der Rechner muss auf dem Kennungsserver freigegeben werden.";

// The last error of the registration with the ID server; empty after every successful one.
void set_connection_error(std::string text);
std::string connection_error();

// When each ID server was last reached (milliseconds since the Unix epoch). The server start
// owns the process's one: its mediators note into it, the IPC handler reads it.
class OnlineTimes {
 public:
  void note(std::string_view server, std::int64_t unix_ms);
  // The largest time of the map, 0 when it is empty.
  std::int64_t latest() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> times_;
};

}  // namespace libquorvane::rendezvous_mediator
