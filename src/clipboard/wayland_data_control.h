#pragma once

// One connection to a Wayland compositor's data-control protocol (ext_data_control_v1, or
// zwlr_data_control_v1 where only that is offered): the seat's selection as offered by other
// programs, and our own sources, whose content the event loop serves to readers without
// blocking on any of them.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/wayland_mime.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_proxy;

namespace libquorvane::clipboard {

inline constexpr const char* kNoDataControl =
    "Cannot get seat and data manager (neither ext_data_control_v1 nor zwlr_data_control_v1 "
    "available)";

class DataControl {
 public:
  // The protocol's requests, and the entry points of its listeners.
  struct Ops;
  struct Callbacks;
  // Sends served at once at most; a further reader ends the one that progressed least recently.
  static constexpr std::size_t kTransferLimit = 32;
  // A reader that takes nothing for this long is given up.
  static constexpr auto kTransferStall = std::chrono::seconds(5);

  // Connects to the compositor of $WAYLAND_DISPLAY and binds its first seat and a data-control
  // manager (ext_data_control_v1 preferred). kNoDataControl when either is missing.
  static base::Result<std::unique_ptr<DataControl>> connect();
  ~DataControl();
  DataControl(const DataControl&) = delete;
  DataControl& operator=(const DataControl&) = delete;

  const char* protocol_name() const;

  // Creates the seat's data-control device; its selections then arrive as events.
  base::Result<void> create_device();

  // One turn of the event loop, on the loop's thread: sends what is queued, waits up to `limit`
  // for the compositor and for our readers, reads and dispatches, serves the readers. False once
  // the connection is broken (see broken_reason).
  bool turn(std::chrono::milliseconds limit);
  // Wakes a turn that waits.
  void wake();
  bool broken();
  std::string broken_reason();

  // Selection events of CLIPBOARD seen since the device was created (the first is the initial
  // selection).
  std::uint64_t selection_events() const { return selection_events_.load(); }

  // Waits until the compositor has answered everything sent before; the caller's thread drives
  // the loop itself unless `loop_elsewhere`. False on a time-out or a broken connection.
  bool sync(std::chrono::milliseconds limit, bool loop_elsewhere);

  // The types of the current CLIPBOARD offer (empty when the selection is empty).
  std::vector<std::string> selection_mimes();
  // Asks the current CLIPBOARD offer to write `mime` into `fd` (which the call does not close);
  // false when the selection is empty.
  bool receive(const std::string& mime, int fd);

  // Makes a source of `formats` the selection. The compositor has it once sync() returns.
  base::Result<void> set_selection(std::vector<OfferedFormat> formats, Selection selection);

  // Readers being served (for tests).
  std::size_t transfers();

 private:
  struct Offer {
    DataControl* owner = nullptr;
    wl_proxy* proxy = nullptr;
    OfferedMimes mimes;
  };
  struct Source {
    DataControl* owner = nullptr;
    wl_proxy* proxy = nullptr;
    std::vector<OfferedFormat> formats;
  };
  struct Transfer {
    int fd = -1;
    SharedBytes data;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point progress;
  };
  DataControl() = default;
  void replace_offer_locked(Offer*& current, Offer* next);
  void serve_transfers(const std::vector<pollfd>& polled);
  void end_transfer(std::size_t index);

  std::mutex mutex_;  // the proxies and what they hold; held while events are dispatched
  std::condition_variable synced_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::uint32_t manager_version_ = 0;
  const Ops* ops_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  bool finished_ = false;
  std::list<Offer> offers_;
  Offer* selection_ = nullptr;
  Offer* primary_ = nullptr;
  std::list<Source> sources_;
  std::atomic<std::uint64_t> selection_events_{0};
  std::uint64_t syncs_sent_ = 0;
  std::uint64_t syncs_done_ = 0;
  int wake_fd_ = -1;

  // Loop thread only.
  std::vector<Transfer> transfers_;
  std::atomic<std::size_t> transfer_count_{0};

  // What the registry announced.
  std::uint32_t seat_name_ = 0, ext_name_ = 0, ext_version_ = 0, wlr_name_ = 0, wlr_version_ = 0;
};

}  // namespace libquorvane::clipboard
