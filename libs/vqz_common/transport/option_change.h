#pragma once

// After a configuration is replaced as a whole, the options that decide how the program reaches
// its servers are compared with what they were, and the parts that depend on them are restarted.

#include <string>
#include <vector>

namespace vqz_common::transport {

class TlsMemory;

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

// The services the check asks to restart, handed in by the caller. Each owner logs its own
// record when it takes a request (the mediator's "server restart", the audio service's freeze);
// the defaults are those of a service that is not running: nothing happens, nothing is logged.
class RestartTargets {
 public:
  virtual ~RestartTargets() = default;
  // Sets both restart flags of the rendezvous mediator.
  virtual void restart_mediator() {}
  // Sets the audio service's restart request unless it is set already.
  virtual void restart_audio() {}
  // Hands a new voice-call input to the audio service (which restarts when it differs).
  virtual void switch_voice_call_input(const std::string& input) { (void)input; }
};

// Compares `before` with the current options and raises the restarts; call once per change,
// after the new configuration is in place. A change of the TLS fallback policy empties `memory`
// (none: the process remembers no TLS peers).
void check_option_changes(const OptionSnapshot& before, RestartTargets& restart, TlsMemory* memory);

}  // namespace vqz_common::transport
