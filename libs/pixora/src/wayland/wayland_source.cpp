/*
 * Turns the streams of a portal session into capture targets and reads frames from them through
 * PipeWire pipelines. PipewirePortalSource requests the session and probes each stream for its
 * real pixel size; the resulting PipewireTarget opens a WaylandScreenCapturer, whose frame() pulls
 * images. fill_displays runs later on the same session record: it has the streams placed on the
 * desktop, if needed with a second session that draws the cursor, and rebuilds the display list
 * with the positions found. PortalSessionHolder carries the state shared between these steps and
 * guards its streams and probed size with a mutex.
 */
#include "libs/pixora/src/wayland/wayland_source.h"

#include <fmt/format.h>

#include "libs/vqz_common/log/log.h"

namespace pixora::wayland {
namespace {

// What the pipeline needs of one portal stream: its logical size, node, kind and position on the
// session's PipeWire connection, over a descriptor of its own.
base::Result<PipewireCapturable> capturable_of(const PortalSession& session,
                                               const PortalStream& stream) {
  // A duplicate descriptor lets the pipeline own and close its end while the session keeps the
  // original for further streams.
  auto fd = session.pipewire_fd.dup();
  if (!fd) return std::unexpected(fd.error());
  PipewireCapturable c;
  // Only the logical size is filled in here. The pixel size and the primary mark keep their
  // defaults until pipewire_capturable_from_stream and fill_displays set them.
  c.logical_width = stream.width;
  c.logical_height = stream.height;
  c.path = stream.node_id;
  c.source_type = stream.source_type;
  c.x = stream.x;
  c.y = stream.y;
  c.connection = session.connection;
  c.fd = std::move(*fd);
  return c;
}

// A stream of the second (cursor-drawing) session as the placement pulls it.
class CursorStreamSource : public ImageSource {
 public:
  explicit CursorStreamSource(std::unique_ptr<PipewireFrameSource> source)
      : source_(std::move(source)) {}
  base::Result<PipewirePixels> pull(std::uint64_t timeout_ms) override {
    return source_->pull(timeout_ms);
  }

 private:
  std::unique_ptr<PipewireFrameSource> source_;
};

// Owns the whole second session, so its descriptor and connection remain available for as long as
// streams may still be opened from it.
class PortalCursorSession : public CursorSession {
 public:
  PortalCursorSession(PortalSession session, PipelineDeps deps)
      : session_(std::move(session)), deps_(std::move(deps)) {}
  std::size_t stream_count() const override { return session_.streams.size(); }
  base::Result<std::unique_ptr<ImageSource>> open(std::size_t i) override {
    // at() throws for an index not below stream_count(), so callers must stay within that range.
    auto c = capturable_of(session_, session_.streams.at(i));
    if (!c) return std::unexpected(c.error());
    auto source = pipewire_pipeline_new(std::move(*c), deps_);
    if (!source) return std::unexpected(source.error());
    return std::unique_ptr<ImageSource>(new CursorStreamSource(std::move(*source)));
  }

 private:
  PortalSession session_;
  PipelineDeps deps_;
};

}  // namespace

// Hands out a copy, so callers can walk the list without holding the lock while other calls change
// the session.
std::vector<PortalStream> PortalSessionHolder::streams() const {
  std::lock_guard lock(mutex_);
  return session_.streams;
}
void PortalSessionHolder::set_streams(std::vector<PortalStream> streams) {
  std::lock_guard lock(mutex_);
  session_.streams = std::move(streams);
}
void PortalSessionHolder::set_probed_size(std::pair<std::size_t, std::size_t> size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}
std::optional<std::pair<std::size_t, std::size_t>> PortalSessionHolder::probed_size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

// Leaves the target unchanged, so it can be opened repeatedly, each time with fresh descriptors.
// On any failure the copies made so far are released on return.
base::Result<std::unique_ptr<common::Capturer>> PipewireTarget::open() const {
  // The capturer keeps its own descriptor and connection hold; the pipeline gets another.
  auto own = capturable_.copy();
  if (!own) return std::unexpected(own.error());
  auto for_pipeline = own->copy();
  if (!for_pipeline) return std::unexpected(for_pipeline.error());
  auto source = pipewire_pipeline_new(std::move(*for_pipeline), deps_);
  if (!source) return std::unexpected(source.error());
  return std::unique_ptr<common::Capturer>(
      new WaylandScreenCapturer(std::move(*own), std::move(*source), map_error_));
}

// Zero and negative durations become 0, and a fraction of a millisecond is cut off: 1.5 s gives 1
// * 1000 + 500 = 1500, while 999,999 ns gives 0.
std::uint64_t WaylandScreenCapturer::timeout_ms(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto rest = timeout - seconds;
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(rest.count() / 1'000'000);
}

base::Result<common::Frame> WaylandScreenCapturer::frame(std::chrono::nanoseconds timeout) {
  auto pixels = source_->pull(timeout_ms(timeout));
  if (!pixels) return std::unexpected(common::map_capture_error(map_error_, pixels.error()));
  // No new image within the time-out is not a failure of the stream; the would-block error tells
  // the caller to try again.
  if (std::holds_alternative<NoNewImage>(*pixels))
    return std::unexpected(common::would_block_error());
  const auto& image = std::get<PipewireImage>(*pixels);
  // The height divides the data size below, so an image without rows must be turned away first.
  if (image.height == 0) {
    return std::unexpected(common::map_capture_error(map_error_, base::Error("Invalid data")));
  }
  common::Frame frame;
  // The stride comes from the buffer, not from the width, so row padding is included: 8,294,400
  // bytes over 1080 rows give 7680 bytes per row.
  frame.stride = {image.data.size() / image.height};
  frame.data = image.data;
  frame.width = image.width;
  frame.height = image.height;
  frame.pixfmt = image.layout == PixelLayout::kBGRx ? common::Pixfmt::kBGRA : common::Pixfmt::kRGBA;
  return frame;
}

// Finds the pixel size by running a short-lived pipeline on the stream. The probe gets a
// capturable of its own because the pipeline consumes it, while the first one is returned.
base::Result<PipewireCapturable> pipewire_capturable_from_stream(PortalSessionHolder& session,
                                                                 const PortalStream& stream,
                                                                 const PipelineDeps& deps) {
  const PortalSession& s = session.session();
  auto c = capturable_of(s, stream);
  if (!c) return std::unexpected(c.error());
  auto probe = capturable_of(s, stream);
  if (!probe) return std::unexpected(probe.error());
  auto source = pipewire_pipeline_new(std::move(*probe), deps);
  if (!source) return std::unexpected(source.error());
  const auto probed = (*source)->probe_size(300);
  // Ends the probe pipeline before the target is handed out, so it does not keep running beside
  // the one that open() starts.
  source->reset();
  // Without a probed size the logical size stands in, and physical_size_known records which of the
  // two it is. With several streams the holder ends up with the size of the last one.
  const auto physical = probed.value_or(std::pair(stream.width, stream.height));
  session.set_probed_size(physical);

  c->width = physical.first;
  c->height = physical.second;
  c->physical_size_known = probed.has_value();
  return c;
}

base::Result<std::shared_ptr<common::PortalSessionRecord>> PipewirePortalSource::request_session() {
  auto session = portal_session_request(false, env_);
  if (!session) return std::unexpected(session.error());
  return std::shared_ptr<common::PortalSessionRecord>(
      std::make_shared<PortalSessionHolder>(std::move(*session)));
}

base::Result<std::vector<std::shared_ptr<const common::WaylandCapturable>>>
PipewirePortalSource::capturables(common::PortalSessionRecord& record) {
  // The record arrives as its base type; one made by another kind of source is refused here.
  auto* holder = dynamic_cast<PortalSessionHolder*>(&record);
  if (!holder) return base::make_error("The portal session record is not a PipeWire session");
  std::vector<std::shared_ptr<const common::WaylandCapturable>> out;
  // Walks a copy of the stream list, so the holder's lock is free when the probe stores its size.
  // One failing stream fails the whole listing.
  for (const auto& stream : holder->streams()) {
    auto c = pipewire_capturable_from_stream(*holder, stream, deps_);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::make_shared<PipewireTarget>(std::move(*c), deps_, map_error_));
  }
  return out;
}

void PipewirePortalSource::clear_display_cache() { displays_.clear(); }

base::Result<void> fill_displays(common::RdpSessionInfo& info,
                                 std::vector<common::Display>& displays, FillEnv& env) {
  // Without a running server there is nothing to place, which counts as success and leaves the
  // displays untouched.
  if (!env.pipeline.server_running || !env.pipeline.server_running()) return {};
  // Listings wait for this run (they take the same request lock around a consent); readers of
  // the record only take its lock for a moment.
  std::lock_guard request_lock(info.request_mutex);
  std::shared_ptr<common::PortalSessionRecord> record;
  {
    // The lock covers only the copying of the pointer. The copy keeps the record alive through the
    // slow placement even if info.session is replaced meanwhile.
    std::lock_guard lock(info.mutex);
    record = info.session;
  }
  auto holder = std::dynamic_pointer_cast<PortalSessionHolder>(record);
  if (!holder) return base::make_error("RDP session info is None when filling display positions.");
  auto outputs = env.outputs ? env.outputs() : nullptr;
  // place_streams takes the outputs by dereference, so a missing listing becomes an empty one.
  if (!outputs) outputs = std::make_shared<const WaylandDisplays>();

  std::vector<PositionTarget> targets;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    PositionTarget t;
    // Placement may reorder the targets; the index leads back to the display each one came from.
    t.index = i;
    const auto* wayland =
        std::get_if<std::shared_ptr<const common::WaylandCapturable>>(&displays[i]);
    const auto target =
        wayland ? std::dynamic_pointer_cast<const PipewireTarget>(*wayland) : nullptr;
    if (!target) {
      // Anything that is not a PipeWire target is marked this way but stays in the list, so that
      // it is found again when the displays are rebuilt.
      t.x11 = true;
    } else {
      const auto& c = target->capturable();
      t.width = c.width;
      t.height = c.height;
      t.physical_size_known = c.physical_size_known;
      t.x = c.x;
      t.y = c.y;
      t.primary = c.primary;
    }
    targets.push_back(t);
  }
  std::vector<PortalStream> streams = holder->streams();
  PlacementEnv placement;
  placement.options = env.portal.options;
  placement.cursor_modes = [&] { return portal_cursor_modes(env.portal); };
  // Runs only if the placement asks for it, so the second portal request is not made up front. The
  // lambdas capture by reference and must not be kept beyond this function.
  placement.open_cursor_session = [&]() -> base::Result<std::unique_ptr<CursorSession>> {
    auto second = portal_session_request(true, env.portal);
    if (!second) return std::unexpected(second.error());
    return std::unique_ptr<CursorSession>(
        new PortalCursorSession(std::move(*second), env.pipeline));
  };
  placement.move_pointer = env.move_pointer;
  auto placed = place_streams(targets, streams, *outputs, info.stream_positions_known, placement);
  // Stored before the outcome is checked, so positions found ahead of a failure are kept in the
  // session too.
  holder->set_streams(streams);

  std::vector<common::Display> result;
  // Follows the order of the targets: indexes 2, 0, 1 put the third display first.
  for (const auto& t : targets) {
    common::Display& original = displays[t.index];
    const auto* wayland = std::get_if<std::shared_ptr<const common::WaylandCapturable>>(&original);
    const auto target =
        wayland ? std::dynamic_pointer_cast<const PipewireTarget>(*wayland) : nullptr;
    // A display whose position and primary mark did not change keeps its existing object.
    if (!target || (target->capturable().x == t.x && target->capturable().y == t.y &&
                    target->capturable().primary == t.primary)) {
      result.push_back(std::move(original));
      continue;
    }
    // Targets are shared and const, so a change needs a new one built from a copy; holders of the
    // old target go on seeing the old position.
    auto moved = target->capturable().copy();
    if (!moved) return std::unexpected(moved.error());
    moved->x = t.x;
    moved->y = t.y;
    moved->primary = t.primary;
    result.push_back(std::shared_ptr<const common::WaylandCapturable>(
        std::make_shared<PipewireTarget>(std::move(*moved), target->deps(), target->map_error())));
  }
  if (!placed) {
    // Positions set so far stay set; the order and the primary mark were not reached.
    for (std::size_t i = 0; i < targets.size(); ++i) displays[targets[i].index] = result[i];
    return placed;
  }
  // The new order takes effect only here, after a successful placement. The failure path above
  // puts each display back into its original slot instead.
  displays = std::move(result);
  return {};
}

// Clears the cached displays together with the session state, so that a later listing does not
// return targets of the dropped session.
void portal_state_release_task(common::RdpSessionInfo& info, WaylandDisplayCache& displays) {
  common::portal_state_drop(info);
  displays.clear();
}

}  // namespace pixora::wayland
