#pragma once

// The body of the "clipboard" service: while anybody subscribes, it listens for changes of the
// desktop clipboard and sends each new content, as multi_clipboards, to every subscriber. What
// this program wrote itself (the owner marker) and, on Wayland, text just typed by pasting are
// not sent.

#include <any>
#include <chrono>
#include <functional>
#include <memory>

#include "libs/base/result.h"
#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/clipboard_listener.h"
#include "src/server/service/service.h"

namespace libquorvane::server::clipboard_service {

inline constexpr const char* kServiceName = "clipboard";

struct ClipboardServiceDeps {
  clipboard::ClipboardListener* listener = nullptr;
  clipboard::ClipboardAccess* access = nullptr;
  // How long one wait for a listener event lasts.
  std::chrono::milliseconds receive_timeout{333};
};

// One run of the body (the framework calls it while the service has subscribers).
base::Result<void> clipboard_service_run(const service::PlainServiceHandle& handle,
                                         const ClipboardServiceDeps& deps);

// The body in the form the standard services take.
std::function<base::Result<void>(service::PlainServiceHandle, std::any&)> clipboard_service_body(
    ClipboardServiceDeps deps);

}  // namespace libquorvane::server::clipboard_service
