#include "src/server/uinput/layout/layout_cache.h"

#include <pthread.h>

#include <shared_mutex>
#include <stdexcept>
#include <variant>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::uinput::layout {
namespace {

std::string suffix(std::uint64_t repeats) {
  return repeats >= 2 ? " (x" + std::to_string(repeats) + ")" : std::string();
}

}  // namespace

void RefreshCompletion::send() {
  {
    std::lock_guard lock(mutex_);
    message_ = true;
  }
  cv_.notify_all();
}

void RefreshCompletion::sender_dropped() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  cv_.notify_all();
}

bool RefreshCompletion::has_receiver() {
  std::lock_guard lock(mutex_);
  return receiver_;
}

void RefreshCompletion::receiver_dropped() {
  std::lock_guard lock(mutex_);
  receiver_ = false;
}

RefreshCompletion::Wait RefreshCompletion::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return message_ || sender_gone_; });
  if (message_) return Wait::Message;
  if (sender_gone_) return Wait::SenderGone;
  return Wait::TimedOut;
}

RefreshReceiver::~RefreshReceiver() {
  if (completion_) completion_->receiver_dropped();
}

struct LayoutCache::Shared {
  explicit Shared(LayoutCacheDeps d) : deps(std::move(d)) {}
  void layout_refresh_worker(const std::shared_ptr<RefreshSender>& sender);
  void failure_tail(const std::string& text);

  struct RefreshState {
    std::optional<LayoutSource> cached_source;
    std::optional<std::chrono::steady_clock::time_point> last_finished;
    bool running = false;
  };

  const LayoutCacheDeps deps;
  std::mutex refresh_mutex;
  RefreshState refresh;
  std::shared_mutex table_mutex;
  std::variant<LayoutCharacterTable, std::string> table{
      std::string("Uinput keyboard layout has not been detected")};
  vqz_common::runtime::RateLimitGate failed_gate{kLogInterval, *deps.clock};
};

std::shared_ptr<LayoutCache::Shared> LayoutCache::make_shared_state(LayoutCacheDeps deps) {
  if (!deps.start_refresh) throw std::logic_error("a layout cache needs a refresh runner");
  if (!deps.clock) deps.clock = &base::system_clock();
  return std::make_shared<Shared>(std::move(deps));
}

LayoutCache::LayoutCache(LayoutCacheDeps deps)
    : shared_(make_shared_state(std::move(deps))), clock_(*shared_->deps.clock) {}

StartRefresh refresh_on_lane(vqz_common::runtime::BlockingLane lane) {
  return [lane = std::move(lane)](std::function<void()> body) -> base::Result<void> {
    try {
      lane.post([body = std::move(body)]() mutable {
        // The pool's thread carries the refresh's name while it runs, then its own again.
        struct Named {
          Named() {
            had_name = pthread_getname_np(pthread_self(), previous, sizeof previous) == 0;
            pthread_setname_np(pthread_self(), "uinput-layout");
          }
          ~Named() {
            if (had_name) pthread_setname_np(pthread_self(), previous);
          }
          char previous[16] = {};
          bool had_name = false;
        } named;
        body();
        body = nullptr;
      });
      return {};
    } catch (const std::exception& e) {
      return base::make_error(e.what());
    }
  };
}

std::optional<RefreshReceiver> LayoutCache::request_layout_refresh() {
  Shared& shared = *shared_;
  std::lock_guard lock(shared.refresh_mutex);
  if (shared.refresh.running) return std::nullopt;
  const auto now = clock_.now();
  if (shared.refresh.last_finished && now - *shared.refresh.last_finished < kRefreshInterval)
    return std::nullopt;
  auto completion = std::make_shared<RefreshCompletion>();
  RefreshReceiver receiver(completion);
  shared.refresh.running = true;
  // The sender lives in the body: a body dropped unrun, or a thread that dies, tells the waiter.
  auto sender = std::make_shared<RefreshSender>(completion);
  auto started = shared.deps.start_refresh(
      [shared = shared_, sender] { shared->layout_refresh_worker(sender); });
  if (!started) {
    shared.refresh.running = false;
    shared.refresh.last_finished = clock_.now();
    if (auto [opened, repeats] = interval_elapsed(start_gate_); opened) {
      LOG_ERROR(kCacheTarget, "Cannot start uinput layout refresh: {}{}", started.error().message(),
                suffix(repeats));
    }
    return std::nullopt;
  }
  return receiver;
}

void LayoutCache::prime_layout_cache() {
  std::lock_guard lock(pending_mutex_);
  if (auto receiver = request_layout_refresh()) {
    pending_.reset();
    pending_.emplace(std::move(*receiver));
  }
}

void LayoutCache::wait_for_layout_refresh() {
  const auto deadline = std::chrono::steady_clock::now() + kInputWait;
  std::optional<RefreshReceiver> receiver;
  {
    std::lock_guard lock(pending_mutex_);
    auto fresh = request_layout_refresh();
    std::optional<RefreshReceiver> parked = std::move(pending_);
    pending_.reset();
    if (fresh) {
      parked.reset();
      receiver.emplace(std::move(*fresh));
    } else if (parked) {
      receiver.emplace(std::move(*parked));
    }
  }
  if (!receiver) return;
  switch (receiver->wait_until(deadline)) {
    case RefreshCompletion::Wait::Message:
      return;
    case RefreshCompletion::Wait::TimedOut:
      if (auto [opened, repeats] = interval_elapsed(exceeded_gate_); opened) {
        LOG_WARN(kCacheTarget,
                 "Uinput layout refresh exceeded the {} ms input wait; query continues in the "
                 "background{}",
                 kInputWait.count(), suffix(repeats));
      }
      return;
    case RefreshCompletion::Wait::SenderGone:
      if (auto [opened, repeats] = interval_elapsed(stopped_gate_); opened) {
        LOG_ERROR(kCacheTarget, "Uinput layout refresh worker stopped before completion{}",
                  suffix(repeats));
      }
      return;
  }
}

void LayoutCache::Shared::failure_tail(const std::string& text) {
  bool retained = false;
  {
    std::unique_lock lock(table_mutex);
    if (std::holds_alternative<LayoutCharacterTable>(table)) {
      retained = true;
    } else {
      table = text;
    }
  }
  if (auto [opened, repeats] = interval_elapsed(failed_gate); opened) {
    LOG_WARN(kCacheTarget, "Uinput layout refresh failed (previous mapping retained: {}): {}{}",
             retained, text, suffix(repeats));
  }
}

void LayoutCache::Shared::layout_refresh_worker(const std::shared_ptr<RefreshSender>& sender) {
  {
    std::lock_guard lock(refresh_mutex);
    Detection detected = std::unexpected(DetectionError{"No layout detection"});
    try {
      if (deps.detect) detected = deps.detect();
    } catch (const std::exception& e) {
      detected = std::unexpected(DetectionError{e.what()});
    }
    if (!detected) {
      if (detected.error().unreliable) {
        refresh.cached_source.reset();
        std::unique_lock table_lock(table_mutex);
        table = detected.error().text;
      }
      failure_tail(detected.error().text);
    } else if (refresh.cached_source != *detected) {
      base::Result<LayoutCharacterTable> built = base::make_error("Cannot build the layout table");
      try {
        built = deps.build(*detected);
      } catch (const std::exception& e) {
        built = base::make_error(e.what());
      }
      if (built) {
        {
          std::unique_lock table_lock(table_mutex);
          table = std::move(*built);
        }
        refresh.cached_source = std::move(*detected);
      } else {
        refresh.cached_source.reset();
        {
          std::unique_lock table_lock(table_mutex);
          table = built.error().message();
        }
        failure_tail(built.error().message());
      }
    }
    refresh.last_finished = deps.clock->now();
    refresh.running = false;
  }
  if (!sender->completion->has_receiver()) {
    LOG_TRACE(kCacheTarget, "Uinput layout refresh finished without an input waiter");
  }
  sender->completion->send();
}

bool LayoutCache::layout_table_available() {
  std::shared_lock lock(shared_->table_mutex);
  if (const auto* error = std::get_if<std::string>(&shared_->table)) {
    if (auto [opened, repeats] = interval_elapsed(unavailable_gate_); opened) {
      LOG_WARN(kCacheTarget,
               "Uinput layout unavailable: {}; using legacy character mapping (may differ from "
               "the host layout){}",
               *error, suffix(repeats));
    }
    return false;
  }
  return true;
}

base::Result<LayoutKeys> LayoutCache::lookup_layout_character(const LayoutLockState& state,
                                                              char32_t c) {
  std::shared_lock lock(shared_->table_mutex);
  if (const auto* error = std::get_if<std::string>(&shared_->table)) {
    if (auto [opened, repeats] = interval_elapsed(lookup_unavailable_gate_); opened) {
      LOG_WARN(kCacheTarget,
               "Uinput layout unavailable: {}; using legacy character mapping (may differ from "
               "the host layout){}",
               *error, suffix(repeats));
    }
    return LayoutKeys{{}, keyvane::Key::character(c)};
  }
  auto answer = lookup_in_table(std::get<LayoutCharacterTable>(shared_->table), state, c);
  if (!answer) return std::unexpected(answer.error());
  if (answer->legacy) {
    if (auto [opened, repeats] = interval_elapsed(legacy_gate_); opened) {
      LOG_WARN(kCacheTarget,
               "Uinput layout lacks an ASCII shortcut character; using its legacy physical "
               "mapping{}",
               suffix(repeats));
    }
  }
  return std::move(answer->keys);
}

std::optional<std::string> LayoutCache::table_error() {
  std::shared_lock lock(shared_->table_mutex);
  if (const auto* error = std::get_if<std::string>(&shared_->table)) return *error;
  return std::nullopt;
}

}  // namespace libquorvane::server::uinput::layout
