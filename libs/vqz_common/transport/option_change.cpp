#include "libs/vqz_common/transport/option_change.h"

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport {

OptionSnapshot OptionSnapshot::take() {
  using config::get_option;
  return OptionSnapshot{
      .stop_service = get_option("stop-service"),
      .rendezvous_servers = config::get_rendezvous_servers(),
      .audio_input = get_option("audio-input"),
      .voice_call_input = get_option("voice-call-input"),
      .allow_websocket = get_option("allow-websocket"),
      .disable_udp = get_option("disable-udp"),
      .allow_insecure_tls_fallback = get_option("allow-insecure-tls-fallback"),
      .api_server = get_option("api-server"),
  };
}

void check_option_changes(const OptionSnapshot& before, RestartTargets& restart,
                          TlsMemory* memory) {
  const OptionSnapshot now = OptionSnapshot::take();

  bool restart_server = false;
  if (now.allow_insecure_tls_fallback != before.allow_insecure_tls_fallback) {
    if (memory) memory->clear();
    restart_server = true;
  } else {
    restart_server = now.stop_service != before.stop_service ||
                     now.rendezvous_servers != before.rendezvous_servers ||
                     now.allow_websocket != before.allow_websocket ||
                     now.disable_udp != before.disable_udp || now.api_server != before.api_server;
  }
  if (restart_server) restart.restart_mediator();
  if (now.audio_input != before.audio_input) restart.restart_audio();
  if (now.voice_call_input != before.voice_call_input) {
    restart.switch_voice_call_input(now.voice_call_input);
  }
}

}  // namespace vqz_common::transport
