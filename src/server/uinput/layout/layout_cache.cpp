#include "src/server/uinput/layout/layout_cache.h"

#include <pthread.h>

#include <thread>

#include "libs/vqz_common/log/log.h"
#include "src/server/uinput/layout/layout_detection.h"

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

LayoutCache::LayoutCache(LayoutCacheDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &base::system_clock();
  if (!deps_.start_thread) {
    deps_.start_thread = [](std::function<void()> body) -> base::Result<void> {
      try {
        std::thread thread([body = std::move(body)] {
          pthread_setname_np(pthread_self(), "uinput-layout");
          body();
        });
        thread.detach();
        return {};
      } catch (const std::system_error& e) {
        return base::make_error(e.what());
      }
    };
  }
}

std::optional<RefreshReceiver> LayoutCache::request_layout_refresh() {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_.running) return std::nullopt;
  const auto now = deps_.clock->now();
  if (refresh_.last_finished && now - *refresh_.last_finished < kRefreshInterval)
    return std::nullopt;
  auto completion = std::make_shared<RefreshCompletion>();
  RefreshReceiver receiver(completion);
  refresh_.running = true;
  // The sender lives in the body: a body dropped unrun, or a thread that dies, tells the waiter.
  auto sender = std::make_shared<RefreshSender>(completion);
  auto started = deps_.start_thread([this, sender] { layout_refresh_worker(sender); });
  if (!started) {
    refresh_.running = false;
    refresh_.last_finished = deps_.clock->now();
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

void LayoutCache::failure_tail(const std::string& text) {
  bool retained = false;
  {
    std::unique_lock lock(table_mutex_);
    if (std::holds_alternative<LayoutCharacterTable>(table_)) {
      retained = true;
    } else {
      table_ = text;
    }
  }
  if (auto [opened, repeats] = interval_elapsed(failed_gate_); opened) {
    LOG_WARN(kCacheTarget, "Uinput layout refresh failed (previous mapping retained: {}): {}{}",
             retained, text, suffix(repeats));
  }
}

void LayoutCache::layout_refresh_worker(const std::shared_ptr<RefreshSender>& sender) {
  {
    std::lock_guard lock(refresh_mutex_);
    Detection detected = std::unexpected(DetectionError{"No layout detection"});
    try {
      if (deps_.detect) detected = deps_.detect();
    } catch (const std::exception& e) {
      detected = std::unexpected(DetectionError{e.what()});
    }
    if (!detected) {
      if (detected.error().unreliable) {
        refresh_.cached_source.reset();
        std::unique_lock table_lock(table_mutex_);
        table_ = detected.error().text;
      }
      failure_tail(detected.error().text);
    } else if (refresh_.cached_source != *detected) {
      base::Result<LayoutCharacterTable> built = base::make_error("Cannot build the layout table");
      try {
        built = deps_.build(*detected);
      } catch (const std::exception& e) {
        built = base::make_error(e.what());
      }
      if (built) {
        {
          std::unique_lock table_lock(table_mutex_);
          table_ = std::move(*built);
        }
        refresh_.cached_source = std::move(*detected);
      } else {
        refresh_.cached_source.reset();
        {
          std::unique_lock table_lock(table_mutex_);
          table_ = built.error().message();
        }
        failure_tail(built.error().message());
      }
    }
    refresh_.last_finished = deps_.clock->now();
    refresh_.running = false;
  }
  if (!sender->completion->has_receiver()) {
    LOG_TRACE(kCacheTarget, "Uinput layout refresh finished without an input waiter");
  }
  sender->completion->send();
}

bool LayoutCache::layout_table_available() {
  std::shared_lock lock(table_mutex_);
  if (const auto* error = std::get_if<std::string>(&table_)) {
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
  std::shared_lock lock(table_mutex_);
  if (const auto* error = std::get_if<std::string>(&table_)) {
    if (auto [opened, repeats] = interval_elapsed(lookup_unavailable_gate_); opened) {
      LOG_WARN(kCacheTarget,
               "Uinput layout unavailable: {}; using legacy character mapping (may differ from "
               "the host layout){}",
               *error, suffix(repeats));
    }
    return LayoutKeys{{}, keyvane::Key::character(c)};
  }
  auto answer = lookup_in_table(std::get<LayoutCharacterTable>(table_), state, c);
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
  std::shared_lock lock(table_mutex_);
  if (const auto* error = std::get_if<std::string>(&table_)) return *error;
  return std::nullopt;
}

LayoutCache& layout_cache() {
  static LayoutCache* cache = [] {
    LayoutCacheDeps deps;
    deps.detect = detect_desktop_layout_sources;
    return new LayoutCache(std::move(deps));
  }();
  return *cache;
}

void prime_layout_cache() { layout_cache().prime_layout_cache(); }
void wait_for_layout_refresh() { layout_cache().wait_for_layout_refresh(); }

}  // namespace libquorvane::server::uinput::layout
