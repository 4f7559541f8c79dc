#include "src/ipc/ipc_handler_services.h"

#include <cstdlib>

#include "libs/vqz_common/config/app_name.h"
#include "src/ipc/ipc_config_items.h"

namespace libquorvane::ipc {

bool PlatformControl::is_custom_app_name() {
  return vqz_common::config::app_name() != kProductFamilyAppName;
}

void PlatformControl::exit_process(int code) { std::exit(code); }

ServerActivity& neutral_server_activity() {
  static ServerActivity none;
  return none;
}

SessionRegistry& neutral_session_registry() {
  static SessionRegistry none;
  return none;
}

AudioControl& neutral_audio_control() {
  static AudioControl none;
  return none;
}

RendezvousControl& neutral_rendezvous_control() {
  static RendezvousControl none;
  return none;
}

HostStatus& neutral_host_status() {
  static HostStatus none;
  return none;
}

PlatformControl& neutral_platform_control() {
  static PlatformControl none;
  return none;
}

WindowControl& neutral_window_control() {
  static WindowControl none;
  return none;
}

}  // namespace libquorvane::ipc
