#pragma once

// The page's requests that change the remote session rather than a stored setting: restarting the
// peer, a voice call, privacy mode, a print job's printer, codec preferences, screenshots and a
// video refresh. Each queues one item for the session loop; protocol messages go as messages for
// the peer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/client/interfaces/clipboard.h"
#include "src/client/peer_support.h"
#include "src/ui_session_interface/session.h"

namespace libquorvane::ui_session_interface {

// What the control operations need of the process: made once by the composition root.
struct ControlDeps {
  // Where the session loop keeps the peer's last screenshot; null: none is ever cached.
  std::shared_ptr<client::ScreenshotSlot> screenshots;
  // The local clipboard a screenshot may be placed on; null: such a request discards it.
  std::shared_ptr<client::interfaces::Clipboard> clipboard;
  // Runs the local audio endpoint a voice call records from; blocks while it serves. Empty: no
  // endpoint is started.
  std::function<void()> voice_endpoint;
  // The platform's temporary folder (print jobs land there); empty: the system's.
  std::filesystem::path temp_dir;
};

// The peer restarts: the request is noted with its time, then sent.
void restart_remote_device(const Session& s);
// Whether a dropped connection is the requested restart: under 300 s since the request, or a
// clock that reads earlier than it.
bool is_restarting_remote_device(const Session& s);

// Starts the local audio endpoint on a thread of its own, then asks the peer for the call.
void request_voice_call(const Session& s, const ControlDeps& deps);
void toggle_privacy_mode(const Session& s, std::string_view impl_key, bool on);
// Keeps the printer chosen for the job and fetches the job's file into the temporary folder as
// "quorvane_printer_<id>".
void on_printer_selected(const Session& s, const ControlDeps& deps, std::int32_t id,
                         std::string path, std::string printer_name);
// Tells the peer this side's current decoding abilities and preferences.
void update_supported_decodings(const Session& s);
// The codecs the user may pick, in the order VP8, AV1, H264, H265: a codec the peer can encode
// and this session does not exclude; never H264 or H265.
std::array<bool, 4> alternative_codecs(const Session& s);
// The version number of `a` minus that of `b`, clamped to 32 bits.
std::int32_t version_cmp(std::string_view a, std::string_view b);
// Acts on the cached screenshot, which is gone afterwards: "1..." places it on the local
// clipboard, "0:<path>" saves it to the path (the error's text when that fails), anything else
// discards it. "No cached screenshot" when none is cached.
std::string handle_screenshot(const ControlDeps& deps, std::string_view action);
// Asks the peer for a fresh full picture.
void refresh_video(const Session& s);

}  // namespace libquorvane::ui_session_interface
