#pragma once

// One side of a multiplexed forward as its tests and benchmarks play it in one process: the
// side's channel table, and the channel frames the other side sends applied to it as the frame
// handlers do (data charged against the receive window and handed to the channel, or an overrun
// that ends it; window updates added to the send window; a close passed on). Header only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "proto/message.pb.h"
#include "src/port_forward_mux/channel_session.h"
#include "src/port_forward_mux/flow_control.h"

namespace libquorvane::port_forward_mux::testing {

class ChannelTable {
 public:
  struct Entry {
    CommandSender commands;
    std::shared_ptr<SendWindow> send_window;
    std::shared_ptr<ReceiveWindow> receive_window;
  };

  void add(std::int32_t id, Entry entry) {
    std::lock_guard lock(mutex_);
    table_.emplace(id, std::move(entry));
  }

  // A channel whose data overran its window, or whose session no longer takes commands, leaves
  // the table.
  void deliver(const vqz::PortForwardChannel& frame) {
    std::lock_guard lock(mutex_);
    if (frame.has_data()) {
      auto it = table_.find(frame.data().channel_id);
      if (it == table_.end()) return;
      if (!it->second.receive_window->charge_incoming(frame.data().data.size())) {
        ++overruns_;
        it->second.commands.send(ChannelOverrun{});
        table_.erase(it);
        return;
      }
      if (!it->second.commands.send(ChannelData{frame.data().data})) table_.erase(it);
    } else if (frame.has_window_update()) {
      auto it = table_.find(frame.window_update().channel_id);
      if (it != table_.end()) it->second.send_window->add(frame.window_update().add);
    } else if (frame.has_close()) {
      auto it = table_.find(frame.close().channel_id);
      if (it == table_.end()) return;
      it->second.commands.send(ChannelClose{});
      table_.erase(it);
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    table_.clear();
  }

  // The channels ended by an overrun so far.
  int overruns() const { return overruns_; }

 private:
  std::mutex mutex_;
  std::map<std::int32_t, Entry> table_;
  std::atomic<int> overruns_{0};
};

}  // namespace libquorvane::port_forward_mux::testing
