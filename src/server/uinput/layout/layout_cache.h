#pragma once

// The keyboard-layout cache of the uinput path, one per server process (the composition root
// builds it): a refresh ("uinput-layout", on the server's blocking lane) detects the desktop's
// active layout at most about once per second and publishes a new character table when it
// changed; the input thread waits at most 25 ms for a running refresh before it types
// characters, and the uinput keyboard client looks characters up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "libs/base/clock.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "src/server/uinput/layout/layout_table.h"
#include "src/server/uinput/uinput_client.h"

namespace libquorvane::server::uinput::layout {

inline constexpr const char* kCacheTarget = "libquorvane::server::uinput::layout::cache";

// A detection failure; `unreliable` marks a desktop state in which the active layout cannot be
// told reliably (the table is then replaced by the error text).
struct DetectionError {
  std::string text;
  bool unreliable = false;
};
using Detection = std::expected<LayoutSource, DetectionError>;

// The completion of one refresh: one message, or the sender gone without one.
class RefreshCompletion {
 public:
  void send();
  void sender_dropped();
  bool has_receiver();
  void receiver_dropped();
  enum class Wait { Message, TimedOut, SenderGone };
  Wait wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool message_ = false;
  bool sender_gone_ = false;
  bool receiver_ = true;
};

// The receiving end; dropping it tells the refresh thread nobody waits any more.
class RefreshReceiver {
 public:
  explicit RefreshReceiver(std::shared_ptr<RefreshCompletion> completion)
      : completion_(std::move(completion)) {}
  ~RefreshReceiver();
  RefreshReceiver(RefreshReceiver&&) = default;
  RefreshReceiver& operator=(RefreshReceiver&&) = default;
  RefreshCompletion::Wait wait_until(std::chrono::steady_clock::time_point deadline) {
    return completion_->wait_until(deadline);
  }

 private:
  std::shared_ptr<RefreshCompletion> completion_;
};

// The sending end, owned by the refresh body; its end without a message tells the waiter.
struct RefreshSender {
  explicit RefreshSender(std::shared_ptr<RefreshCompletion> c) : completion(std::move(c)) {}
  ~RefreshSender() { completion->sender_dropped(); }
  RefreshSender(const RefreshSender&) = delete;
  RefreshSender& operator=(const RefreshSender&) = delete;
  std::shared_ptr<RefreshCompletion> completion;
};

// Starts one refresh `body` away from the caller; an error when it cannot. A body dropped unrun
// tells its waiter.
using StartRefresh = std::function<base::Result<void>(std::function<void()> body)>;

// The threads the refreshes take from the blocking pool: one refresh runs at a time.
inline constexpr std::size_t kLayoutRefreshThreads = 1;
// Runs each refresh on `lane`, on a thread named "uinput-layout" while the refresh runs.
StartRefresh refresh_on_lane(vqz_common::runtime::BlockingLane lane);

// What a refresh that is still running when the cache goes keeps: `detect`, `build`, `clock`
// and `start_refresh` stay valid until the refreshes the cache started have ended.
struct LayoutCacheDeps {
  std::function<Detection()> detect;
  std::function<base::Result<LayoutCharacterTable>(const LayoutSource&)> build = build_layout_table;
  const base::Clock* clock = &base::system_clock();
  // Required: the composition's error (std::logic_error) when empty.
  StartRefresh start_refresh;
};

class LayoutCache final : public LayoutLookup {
 public:
  explicit LayoutCache(LayoutCacheDeps deps);

  static constexpr std::chrono::milliseconds kInputWait{25};
  static constexpr std::chrono::seconds kRefreshInterval{1};
  static constexpr std::chrono::seconds kLogInterval{5};

  // At server start: starts a refresh and parks its receiver for the first key.
  void prime_layout_cache();
  std::optional<RefreshReceiver> request_layout_refresh();
  // Before a character key on the uinput path: waits at most 25 ms for a refresh.
  void wait_for_layout_refresh();

  bool layout_table_available() override;
  base::Result<LayoutKeys> lookup_layout_character(const LayoutLockState& state,
                                                   char32_t c) override;

  // The table's error text, or none while it holds a table (tests).
  std::optional<std::string> table_error();

 private:
  // The refresh state and the published table: shared with each refresh body, so that a
  // refresh still detecting when the cache goes finishes on them rather than on freed memory.
  struct Shared;
  static std::shared_ptr<Shared> make_shared_state(LayoutCacheDeps deps);

  std::shared_ptr<Shared> shared_;
  const base::Clock& clock_;
  std::mutex pending_mutex_;
  std::optional<RefreshReceiver> pending_;

  vqz_common::runtime::RateLimitGate start_gate_{kLogInterval, clock_};
  vqz_common::runtime::RateLimitGate exceeded_gate_{kLogInterval, clock_};
  vqz_common::runtime::RateLimitGate stopped_gate_{kLogInterval, clock_};
  vqz_common::runtime::RateLimitGate unavailable_gate_{kLogInterval, clock_};
  vqz_common::runtime::RateLimitGate lookup_unavailable_gate_{kLogInterval, clock_};
  vqz_common::runtime::RateLimitGate legacy_gate_{kLogInterval, clock_};
};

}  // namespace libquorvane::server::uinput::layout
