#pragma once

// The process's clipboard as the controlling side uses it: the local clipboard, its change
// counter and the listener that reports changes to its subscribers.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"

namespace libquorvane::client::interfaces {

// One change of the local clipboard as the listener reports it.
struct ClipboardChange {
  std::uint64_t generation = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Writes received contents into the local clipboard (a single ImagePng item places an image).
  virtual void write_local(std::vector<vqz::Clipboard> contents) = 0;
  // The process-wide counter raised on every local clipboard change.
  virtual std::uint64_t generation() = 0;
  // Waits at most `limit` for the listener to be ready: at once when it runs already; fails with
  // "Clipboard listener has not started" when there is none, with a closed-channel error when its
  // readiness signal goes, with a time-out error when the limit passes.
  virtual boost::asio::awaitable<base::Result<void>> wait_listener_ready(
      std::chrono::milliseconds limit) = 0;
  // Registers `changes` with the listener under `name` ("client-clipboard").
  virtual base::Result<void> subscribe(
      std::string name, vqz_common::runtime::ChannelSender<ClipboardChange> changes) = 0;
  // Removes the subscriber `name`.
  virtual void unsubscribe(std::string_view name) = 0;
  // Reads the local clipboard into a clipboard message (Clipboard or MultiClipboards), none when
  // it holds nothing that can be sent. Content this program wrote (a peer's clipboard) counts
  // only with `include_own`: a change is not echoed back, the initial sync sends it. Blocking:
  // run it off the loop's thread.
  virtual std::optional<vqz::Message> read_local(bool include_own) = 0;
};

}  // namespace libquorvane::client::interfaces
