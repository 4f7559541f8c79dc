#include "src/server/wayland/wayland_texts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include "libs/base/platform/linux/display_server.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::wayland {
namespace {

constexpr const char* kLog = "libquorvane::server::wayland";
constexpr std::string_view kStagePrefix = "wl-stage:";

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string either(bool u, std::string_view sentence) {
  return std::string(u ? kUbuntu2104Required : sentence);
}

}  // namespace

bool is_ubuntu_before_21(const OsNameAndVersion& os) {
  if (os.name != "Ubuntu") return false;
  const std::string_view head = std::string_view(os.version).substr(0, 2);
  return head < std::string_view("21");
}

std::string gst_component_text(std::string_view detail) {
  std::string text = "Quorvane could not load a GStreamer component needed for screen capture ({})";
  const std::string d(detail);
  for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + d.size())) {
    text.replace(at, 2, d);
  }
  return text;
}

std::string gst_plugin_missing_text(bool u) {
  return either(u,
                "The GStreamer plugin for PipeWire is missing on the remote device, the Pelvantor "
                "window there offers to install it");
}

std::string wayland_error_peer_text(std::string_view stage_text, bool u) {
  std::string_view stage = stage_text;
  std::string_view category;
  std::string_view raw_detail;
  if (const auto c1 = stage_text.find(':'); c1 != std::string_view::npos) {
    stage = stage_text.substr(0, c1);
    category = stage_text.substr(c1 + 1);
    if (const auto c2 = category.find(':'); c2 != std::string_view::npos) {
      raw_detail = category.substr(c2 + 1);
      category = category.substr(0, c2);
    }
  }
  const std::string_view detail = trim(raw_detail);

  if (category == "ended") {
    return "The screen sharing request ended without completing on the remote device";
  }
  if (category == "declined") return "The screen sharing request was declined on the remote device";
  if (category == "no-source") {
    return "Access was allowed on the remote device, but no screen was selected in the dialog "
           "there. On the next attempt, the screen has to be clicked in the dialog before "
           "allowing";
  }
  if (category == "no-response") return "The screen sharing request timed out on the remote device";

  if (stage == "streams") {
    return either(u,
                  "Quorvane could not obtain a usable screen from the XDG Desktop Portal, the "
                  "PipeWire library may be too old");
  }
  if (stage == "session-bus") {
    return either(u,
                  "Quorvane cannot reach the desktop session on the remote device, check that a "
                  "desktop session is running and that Quorvane can use it");
  }
  if (stage == "pipewire-stream" || stage == "open-pipewire-remote") {
    return either(u,
                  "Screen sharing was approved on the remote device, but the PipeWire connection "
                  "could not be opened");
  }
  if (stage == "gst-plugin") {
    if (detail == "pipewiresrc") return gst_plugin_missing_text(u);
    return gst_component_text(detail);
  }
  if (category == "unsupported") {
    return either(u,
                  "The desktop portal on the remote device cannot share or control the screen "
                  "yet, the Pelvantor window there shows how to set it up");
  }
  return either(u, kPortalUnavailable);
}

void HandshakeFailureLog::log(std::string_view text) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (last_text_ && *last_text_ == text && now - last_at_ < std::chrono::seconds(600)) return;
  LOG_ERROR(kLog, "Wayland portal handshake failed: {}", text);
  last_text_ = std::string(text);
  last_at_ = now;
}

void CaptureFailureLog::log(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (count_ > 999'999) return;
  if (count_ % 10'000 == 0) LOG_ERROR(kLog, "Failed pixora {}", text);
  ++count_;
}

std::uint32_t CaptureFailureLog::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

base::Error WaylandCaptureErrorHook::operator()(std::string_view text) {
  if (text.starts_with("Did not receive a reply") || text.starts_with("Timeout was reached")) {
    LOG_ERROR(kLog, "Fatal pipewire error, {}", text);
    return base::Error(std::string(text));
  }
  const OsNameAndVersion os = os_();
  if (text.starts_with(kStagePrefix)) {
    handshake_log_.log(text);
    return base::Error(
        wayland_error_peer_text(text.substr(kStagePrefix.size()), is_ubuntu_before_21(os)));
  }
  if (os.name != "Ubuntu") {
    capture_log_.log(text);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
      return c < 128 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    if (lower.find("org.freedesktop.portal") != std::string::npos ||
        lower.find("dbus") != std::string::npos || lower.find("d-bus") != std::string::npos) {
      return base::Error(std::string(kPortalUnavailable));
    }
    if (lower.find("pipewire") != std::string::npos) {
      return base::Error(std::string(kHigherLinuxVersion));
    }
    return base::Error(std::string(text));
  }
  if (!is_ubuntu_before_21(os)) {
    capture_log_.log(text);
    return base::Error(std::string(text));
  }
  return base::Error(std::string(kUbuntu2104Required));
}

std::function<base::Error(std::string_view)> wayland_capture_error_hook(
    std::function<OsNameAndVersion()> os, const base::Clock& clock) {
  auto hook = std::make_shared<WaylandCaptureErrorHook>(std::move(os), clock);
  return [hook](std::string_view text) { return (*hook)(text); };
}

namespace {

std::string unquoted(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

OsNameAndVersion read_os_name_and_version(const std::string& path) {
  OsNameAndVersion out;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("NAME=")) out.name = unquoted(line.substr(5));
    if (line.starts_with("VERSION_ID=")) out.version = unquoted(line.substr(11));
  }
  return out;
}

std::function<base::Error(std::string_view)> session_capture_error_hook() {
  if (base::platform::linux::is_x11()) return {};
  struct Os {
    std::once_flag read;
    OsNameAndVersion value;
  };
  auto os = std::make_shared<Os>();
  return wayland_capture_error_hook([os] {
    std::call_once(os->read, [&os] { os->value = read_os_name_and_version(); });
    return os->value;
  });
}

}  // namespace libquorvane::server::wayland
