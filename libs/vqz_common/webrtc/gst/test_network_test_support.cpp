#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"

#include <sched.h>
#include <unistd.h>

#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "tests/support/turn_server.h"

// Every program of the peer's tests links this file. GLib keeps what it allocates when it is
// loaded; OpenSSL keeps a random generator and an error queue per thread that used it, and
// GStreamer's threads end without telling OpenSSL. Their libraries keep no frame pointers: only
// the slow unwinder reaches the frames named here.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:EVP_RAND_CTX_new\nleak:ERR_clear_error\nleak:libgstdtls.so\n";
}

namespace vqz_common::webrtc {

namespace {

// The whole program runs in a network namespace of its own, entered before any thread exists
// (every later thread, GStreamer's and libnice's included, inherits it): libnice ignores
// loopback, so the peers meet on a veth pair there, and nothing reaches the machine's network.
const bool kOwnNetwork = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;

}  // namespace

bool network_ready() {
  static const bool ready = kOwnNetwork && test_support::add_veth_network().has_value();
  return ready;
}

void set_test_setup_environment() {
  set_webrtc_setup_environment(WebRtcSetupEnvironment{
      create_gst_webrtc_peer, [](std::string_view name) {
        return name == "ice-servers" ? std::string(kTestIceServers) : std::string();
      }});
}

}  // namespace vqz_common::webrtc
