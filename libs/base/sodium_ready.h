#pragma once

namespace base {

// libsodium's one initialisation in this process: true once it is ready. The program calls it at
// start-up and fails there when it is not; the code that uses the library calls it too, so that
// a test or a tool that starts elsewhere finds it ready all the same. Safe from any thread.
bool sodium_ready();

}  // namespace base
