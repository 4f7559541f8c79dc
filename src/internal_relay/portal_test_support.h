#pragma once

// What the portal handlers' tests share: their outcomes come from detached threads.

#include <functional>

namespace libquorvane::internal_relay {

// Polls `done` every 100 ms for up to a minute (a loaded machine is slow; no test asserts on
// the time taken); its last answer.
bool eventually(const std::function<bool()>& done);

}  // namespace libquorvane::internal_relay
