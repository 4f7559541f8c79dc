#pragma once

// Whether the desktop portal can remember remote-control consent for this computer, one portal
// session on request to obtain it, and forgetting it again: the main window's handlers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/pixora/src/wayland/portal.h"

namespace libquorvane::internal_relay {

// The German text of a failed consent session's error text (the portal's stage texts).
std::string consent_failure_text(std::string_view error);

struct PortalConsentDeps {
  std::function<std::string()> display_server;
  std::function<bool()> service_active;
  // Holds the restore token; outlives every handler and thread.
  pixora::wayland::LocalOptions* options = nullptr;
  std::string bus_address;  // empty: the session's
  // The portal session; by default the portal's own request.
  std::function<base::Result<pixora::wayland::PortalSession>(const pixora::wayland::PortalEnv&)>
      session_request;
};

class PortalConsent {
 public:
  explicit PortalConsent(PortalConsentDeps deps);
  std::string get_internal_portal_consent();
  void start_internal_portal_consent();
  std::string get_internal_portal_consent_result();
  void revoke_internal_portal_consent();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace libquorvane::internal_relay
