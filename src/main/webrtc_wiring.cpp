#include "src/main/webrtc_wiring.h"

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"

namespace quorvane {

void install_webrtc_setup_environment() {
  vqz_common::webrtc::set_webrtc_setup_environment(vqz_common::webrtc::WebRtcSetupEnvironment{
      .create_peer = &vqz_common::webrtc::create_gst_webrtc_peer,
      .get_option = [](std::string_view key) { return vqz_common::config::get_option(key); },
  });
}

boost::asio::awaitable<base::Result<vqz_common::transport::FramedStream>> webrtc_connect(
    std::string target, std::uint64_t timeout_ms) {
  const auto all = vqz_common::webrtc::endpoint_allows_all_candidates(target);
  if (!all) co_return std::unexpected(all.error());
  auto stream = co_await vqz_common::webrtc::webrtc_setup_handoff(target, timeout_ms, !*all);
  if (!stream) co_return std::unexpected(stream.error());
  co_return vqz_common::webrtc::make_webrtc_framed_stream(std::move(*stream));
}

}  // namespace quorvane
