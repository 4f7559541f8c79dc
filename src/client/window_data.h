#pragma once

// The session loop's handling of what the session window queues (`SessionData`), and the hooks
// through which the loop and its dispatch reach the window's side of a session: file jobs and
// file answers, clipboard start, voice-call audio and the test-delay answer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/client/interfaces/audio.h"
#include "src/client/interfaces/clipboard.h"
#include "src/client/interfaces/transfer_jobs.h"
#include "src/client/io_loop.h"
#include "src/client/session.h"
#include "src/client/session_data.h"

namespace libquorvane::client {

class ClientClipboard;
class ScreenshotSlot;

// The neighbours the window's side of a session loop uses, and its clocks; the composition root
// hands in the process's own.
struct WindowPorts {
  std::shared_ptr<interfaces::TransferEngine> transfer;
  std::shared_ptr<interfaces::Clipboard> clipboard;
  std::shared_ptr<interfaces::Audio> audio;
  // The process-wide client clipboard loop's state, on `clipboard`; none: no clipboard loop.
  std::shared_ptr<ClientClipboard> client_clipboard;
  // The process's last screenshot; none: screenshots are shown only.
  std::shared_ptr<ScreenshotSlot> screenshots;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Milliseconds since the Unix epoch.
  std::function<std::int64_t()> unix_ms;
};

// Handles one item of the session window; false ends the loop (only `SessionData::Close`).
// Every send to the peer is awaited, so items reach the peer in the order they were queued.
boost::asio::awaitable<bool> io_loop_handle_data(SessionLoop& loop, const WindowPorts& ports,
                                                 SessionData data,
                                                 vqz_common::transport::FramedStream& peer);

// Whether this session may share the clipboard: a remote-control session, clipboard and keyboard
// permitted by the peer, the peer settings' `disable_clipboard` and `view_only` off.
bool clipboard_may_be_used(const Session& session);

// The peer's TestDelay: one the peer did not answer for us (`from_client` unset) updates the
// quality figures (delay and bitrate only) and goes back as it came.
boost::asio::awaitable<void> handle_test_delay(const Session& session, vqz::TestDelay delay,
                                               vqz_common::transport::FramedStream& peer);

// `hooks` with the window's answers on `ports`: the session items, the file answers, the
// clipboards and the screenshot slot always; the sound and the probes where `hooks` gives none. The
// images are the caller's.
SessionLoopHooks window_hooks(WindowPorts ports, SessionLoopHooks hooks = {});

}  // namespace libquorvane::client
