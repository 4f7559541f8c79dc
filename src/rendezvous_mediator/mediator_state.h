#pragma once

#include <chrono>
#include <optional>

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

}  // namespace libquorvane::rendezvous_mediator
