#pragma once

// The Wayland side of the capture library as the shared part sees it: the portal session held
// by the process, its streams as capture targets and their capturers, and the placement of the
// targets on the desktop.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/display.h"
#include "libs/pixora/src/wayland/pipewire.h"
#include "libs/pixora/src/wayland/portal.h"
#include "libs/pixora/src/wayland/positions.h"

namespace pixora::wayland {

// The process's portal session: the session and the last probed physical size.
class PortalSessionHolder : public common::PortalSessionRecord {
 public:
  explicit PortalSessionHolder(PortalSession session) : session_(std::move(session)) {}
  const PortalSession& session() const { return session_; }
  std::vector<PortalStream> streams() const;
  void set_streams(std::vector<PortalStream> streams);
  void set_probed_size(std::pair<std::size_t, std::size_t> size);
  std::optional<std::pair<std::size_t, std::size_t>> probed_size() const;

 private:
  PortalSession session_;
  mutable std::mutex mutex_;
  std::optional<std::pair<std::size_t, std::size_t>> size_;
};

// A portal stream as a capture target of the shared part; its capturer's failures go through
// `map_error`.
class PipewireTarget : public common::WaylandCapturable {
 public:
  PipewireTarget(PipewireCapturable capturable, PipelineDeps deps,
                 common::CaptureErrorHook map_error = {})
      : capturable_(std::move(capturable)),
        deps_(std::move(deps)),
        map_error_(std::move(map_error)) {}
  std::int32_t x() const override { return capturable_.x; }
  std::int32_t y() const override { return capturable_.y; }
  std::uint32_t width() const override { return static_cast<std::uint32_t>(capturable_.width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(capturable_.height); }
  std::uint32_t logical_width() const override {
    return static_cast<std::uint32_t>(capturable_.logical_width);
  }
  base::Result<std::unique_ptr<common::Capturer>> open() const override;
  const PipewireCapturable& capturable() const { return capturable_; }
  const PipelineDeps& deps() const { return deps_; }
  const common::CaptureErrorHook& map_error() const { return map_error_; }

 private:
  PipewireCapturable capturable_;
  PipelineDeps deps_;
  common::CaptureErrorHook map_error_;
};

// The capturer of one stream: whole milliseconds of the time-out reach the frame source; its
// failures go through `map_error`.
class WaylandScreenCapturer : public common::Capturer {
 public:
  WaylandScreenCapturer(PipewireCapturable capturable, std::unique_ptr<PipewireFrameSource> source,
                        common::CaptureErrorHook map_error)
      : capturable_(std::move(capturable)),
        source_(std::move(source)),
        map_error_(std::move(map_error)) {}
  base::Result<common::Frame> frame(std::chrono::nanoseconds timeout) override;
  static std::uint64_t timeout_ms(std::chrono::nanoseconds timeout);

 private:
  PipewireCapturable capturable_;
  std::unique_ptr<PipewireFrameSource> source_;
  common::CaptureErrorHook map_error_;
};

// A capture target for one stream of the session, its physical size probed from the stream.
base::Result<PipewireCapturable> pipewire_capturable_from_stream(PortalSessionHolder& session,
                                                                 const PortalStream& stream,
                                                                 const PipelineDeps& deps);

// The portal as the display listing's source of sessions; the targets it makes pass their
// capturers' failures through `map_error`. A renewed session forgets the output list of
// `displays` (which outlives this).
class PipewirePortalSource : public common::PortalSessionSource {
 public:
  PipewirePortalSource(PortalEnv env, PipelineDeps deps, WaylandDisplayCache& displays,
                       common::CaptureErrorHook map_error = {})
      : env_(std::move(env)),
        deps_(std::move(deps)),
        displays_(displays),
        map_error_(std::move(map_error)) {}
  base::Result<std::shared_ptr<common::PortalSessionRecord>> request_session() override;
  base::Result<std::vector<std::shared_ptr<const common::WaylandCapturable>>> capturables(
      common::PortalSessionRecord& session) override;
  void clear_display_cache() override;

 private:
  PortalEnv env_;
  PipelineDeps deps_;
  WaylandDisplayCache& displays_;
  common::CaptureErrorHook map_error_;
};

struct FillEnv {
  PortalEnv portal;
  PipelineDeps pipeline;
  // The compositor's outputs (the capture's display cache); unset or empty: none are known.
  std::function<std::shared_ptr<const WaylandDisplays>()> outputs;
  // Sends the pointer to a desktop position; the channel gives up after 150 ms.
  std::function<void(std::int32_t, std::int32_t)> move_pointer;
};

// Places the session's streams (see place_streams) and applies the result to `displays`.
// Runs only when a server process runs; the consent of a second session is awaited without the
// record's lock, so that readers and releases of the record answer meanwhile.
base::Result<void> fill_displays(common::RdpSessionInfo& info,
                                 std::vector<common::Display>& displays, FillEnv& env);

// Releases the process's portal session (empties `info`) and forgets the output list of
// `displays`.
void portal_state_release_task(common::RdpSessionInfo& info, WaylandDisplayCache& displays);

}  // namespace pixora::wayland
