#pragma once

// After a configuration is replaced as a whole, the options that decide how the program reaches
// its servers are compared with what they were, and the parts that depend on them are restarted.

#include <functional>
#include <string>
#include <vector>

namespace vqz_common::transport {

struct OptionSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;

  // The current values, read through the configuration store.
  static OptionSnapshot take();
};

// The services the check asks to restart. The rendezvous mediator and the audio service register
// themselves here when they start; a request for one that has not registered is only logged.
struct RestartTargets {
  // Sets both restart flags of the rendezvous mediator.
  std::function<void()> restart_mediator{};
  // Sets the audio service's restart request unless it is set already.
  std::function<void()> restart_audio{};
  // Hands a new voice-call input to the audio service (which restarts when it differs).
  std::function<void(const std::string& input)> switch_voice_call_input{};
};
void set_restart_targets(RestartTargets targets);

// Compares `before` with the current options and raises the restarts; call once per change,
// after the new configuration is in place.
void check_option_changes(OptionSnapshot before);

}  // namespace vqz_common::transport
