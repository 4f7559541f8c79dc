#include "src/internal_relay/portal_consent.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/pixora/src/wayland/gdbus.h"
#include "libs/pixora/src/wayland/stage_error.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay {
namespace {

constexpr const char* kLog = "libquorvane::internal_relay::portal_consent";

using pixora::wayland::kRemoteDesktopRestoreTokenOption;

bool portal_remembers_consent(const PortalConsentDeps& deps) {
  namespace gdbus = pixora::wayland::gdbus;
  if (deps.display_server() != "wayland") return false;
  // The managed service injects input through its own devices and needs no consent.
  if (deps.service_active()) return false;
  gdbus::ContextScope context;
  pixora::wayland::DBusFailure failure;
  auto connection = gdbus::open_connection(deps.bus_address, &failure);
  if (!connection) return false;
  // Portals of version 1 cannot remember consent.
  auto version = gdbus::uint32_property(
      connection->get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.RemoteDesktop", "version", std::chrono::milliseconds(5000));
  return version && *version > 1;
}

}  // namespace

std::string consent_failure_text(std::string_view error) {
  if (error.starts_with(pixora::wayland::kStagePrefix)) {
    std::string_view rest = error.substr(pixora::wayland::kStagePrefix.size());
    const std::size_t stage_end = rest.find(':');
    if (stage_end != std::string_view::npos) {
      std::string_view reason = rest.substr(stage_end + 1);
      reason = reason.substr(0, reason.find(':'));
      if (reason == "ended" || reason == "no-response")
        return "Der Dialog wurde ohne Freigabe geschlossen.";
      if (reason == "declined") return "Die Fernsteuerung wurde im Dialog abgelehnt.";
      if (reason == "no-source")
        return "Im Dialog wurde kein Bildschirm ausgewählt. Klicken Sie im Dialog zuerst auf den "
               "Bildschirm und danach auf die Freigabe.";
    }
  }
  return "Die Freigabe ist fehlgeschlagen. Ursache: " + std::string(error);
}

// The applicability (decided once) and the last run's text, each under its own lock; the
// threads hold the state alive.
struct PortalConsent::State {
  enum class Check { kNotApplicable = 0, kApplicable = 1, kUnchecked = 2, kChecking = 3 };
  PortalConsentDeps deps;
  std::mutex state_mutex;
  Check check = Check::kUnchecked;
  std::mutex result_mutex;
  std::string result;
};

PortalConsent::PortalConsent(PortalConsentDeps deps) : state_(std::make_shared<State>()) {
  if (!deps.session_request) {
    deps.session_request = [](const pixora::wayland::PortalEnv& env) {
      return pixora::wayland::portal_session_request(false, env);
    };
  }
  state_->deps = std::move(deps);
}

std::string PortalConsent::get_internal_portal_consent() {
  std::lock_guard lock(state_->state_mutex);
  switch (state_->check) {
    case State::Check::kUnchecked:
      state_->check = State::Check::kChecking;
      std::thread([state = state_] {
        const bool applicable = portal_remembers_consent(state->deps);
        // Logged under the lock, so that whoever has read the line finds the state stored.
        std::lock_guard lock(state->state_mutex);
        LOG_INFO(kLog, "The desktop portal can remember remote control for this process: {}",
                 applicable);
        state->check = applicable ? State::Check::kApplicable : State::Check::kNotApplicable;
      }).detach();
      return "";
    case State::Check::kApplicable: {
      const bool granted =
          !state_->deps.options->get_local_option(kRemoteDesktopRestoreTokenOption).empty();
      return nlohmann::json{{"granted", granted}}.dump();
    }
    default:
      return "";
  }
}

void PortalConsent::start_internal_portal_consent() {
  std::lock_guard lock(state_->result_mutex);
  if (state_->result == "pending") return;
  state_->result = "pending";
  std::thread([state = state_] {
    pixora::wayland::PortalEnv env;
    env.options = state->deps.options;
    // A remote-control session: only that one asks for (and remembers) input consent.
    env.server_running = [] { return false; };
    env.bus_address = state->deps.bus_address;
    auto session = state->deps.session_request(env);
    std::string text;
    if (session) {
      const bool restore = session->restore_supported;
      // Only the consent mattered: the session ends at once.
      session->pipewire_fd = pixora::wayland::UniqueFd();
      session->connection.reset();
      const bool token =
          !state->deps.options->get_local_option(kRemoteDesktopRestoreTokenOption).empty();
      text = restore && token ? "granted" : "once";
    } else {
      text = consent_failure_text(session.error().message());
    }
    std::lock_guard lock(state->result_mutex);
    state->result = std::move(text);
  }).detach();
}

std::string PortalConsent::get_internal_portal_consent_result() {
  std::lock_guard lock(state_->result_mutex);
  return state_->result;
}

void PortalConsent::revoke_internal_portal_consent() {
  state_->deps.options->set_local_option(kRemoteDesktopRestoreTokenOption, "");
  std::lock_guard lock(state_->result_mutex);
  state_->result.clear();
}

}  // namespace libquorvane::internal_relay
