#pragma once

// The controlling side's request for a fresh rendezvous server test before a connection.

#include <functional>

namespace libquorvane::common {

// Thread body: asks the per-user server to test the rendezvous servers; when it cannot be asked,
// `test_here` runs the same test in this process (it starts it on a thread of its own).
void refresh_rendezvous_server(const std::function<void()>& test_here);

}  // namespace libquorvane::common
