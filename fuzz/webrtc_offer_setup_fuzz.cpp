// A peer's offer into a real answering set-up: the offer SDP (the input) goes as the endpoint
// string the ID server forwards, through parse_webrtc_endpoint and the fingerprint, into
// webrtc_setup_handoff with the GStreamer peer, which sets it as the remote description, creates
// and sets the answer and builds the answer's endpoint; the stream is then closed. Any input must
// give a stream or a clear error, and the answer of a stream must read back as an endpoint.
// The program runs in a network namespace of its own with no interface up (it needs root: without
// it every input is skipped), so no candidate gathering or check leaves it; candidate lines never
// reach the stack anyway, the endpoint string leaves them out.
// Inputs run up to fuzz_webrtc_offer_setup.max_len (1 MiB, as large as a rendezvous message).

#include <sched.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/sdp.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"

namespace webrtc = vqz_common::webrtc;

// GLib keeps what it allocates when it is loaded; OpenSSL keeps a random generator and an error
// queue per thread that used it, and GStreamer's threads end without telling OpenSSL. Their
// libraries keep no frame pointers: only the slow unwinder reaches the frames named here.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:EVP_RAND_CTX_new\nleak:ERR_clear_error\n";
}

namespace {
bool ready = false;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ready = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && webrtc::webrtc_io_executor();
  webrtc::set_webrtc_setup_environment(webrtc::WebRtcSetupEnvironment{
      webrtc::create_gst_webrtc_peer, [](std::string_view name) {
        // A STUN server on loopback, which is down here: never the public list.
        return name == "ice-servers" ? std::string("stun:127.0.0.1:3478") : std::string();
      }});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!ready) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto endpoint =
      webrtc::build_webrtc_endpoint({webrtc::SdpType::kOffer, std::string(input)}, false);
  if (!endpoint) return 0;  // not UTF-8
  auto stream = vqz_common::runtime::block_on(webrtc::webrtc_setup_handoff(*endpoint, 5000, false));
  if (!stream) return 0;
  auto answer = webrtc::parse_webrtc_endpoint(*stream->local_endpoint);
  if (!answer) std::abort();
  auto description = webrtc::parse_session_description(*answer);
  if (!description || description->type != webrtc::SdpType::kAnswer) std::abort();
  // Closed and gone before the next input: nothing of one input lives on into the next.
  boost::asio::post(*webrtc::webrtc_io_executor(),
                    boost::asio::use_future([peer = stream->peer_connection] { peer->close(); }))
      .wait();
  return 0;
}
