#pragma once

// How a headless session went, for the exit status: whether the login succeeded, the error the
// session showed, and whether a password prompt waits for standard input. A prompt with nothing
// left to read there can never be answered: the session is closed at once with that error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/vqz_common/runtime/timeout.h"

namespace headless {

inline constexpr std::string_view kNoInputForPrompt =
    "the peer asks for a password and standard input is closed";

// The end of a "--seconds" limit: a time longer than the clock can count ends some 30 years from
// now instead of wrapping into the past.
inline std::chrono::steady_clock::time_point deadline_after_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kMostSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;
  return vqz_common::runtime::deadline_after(seconds > kMostSeconds ? kMostSeconds * 1000
                                                                    : seconds * 1000);
}

class SessionOutcome {
 public:
  // How to close the session once a prompt cannot be answered.
  void set_close(std::function<void()> close) {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex_);
      close_ = std::move(close);
      if (close_pending_) now = close_;
    }
    if (now) now();
  }

  // The peer accepted the login (its information arrived).
  void logged_in() {
    std::lock_guard lock(mutex_);
    logged_in_ = true;
  }

  // An error box of the session; the first one is the session's error.
  void error(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::string(text);
  }

  // A prompt for a password or a code: the session waits for a "login" line.
  void prompt() {
    std::unique_lock lock(mutex_);
    awaiting_ = true;
    if (input_open_) return;
    fail_prompt(lock);
  }

  // A "login" line answered the prompt.
  void answered() {
    std::lock_guard lock(mutex_);
    awaiting_ = false;
  }

  // Standard input ended (or was never there).
  void input_ended() {
    std::unique_lock lock(mutex_);
    input_open_ = false;
    if (awaiting_) fail_prompt(lock);
  }

  // The session's failure: the error it showed or, with `login_required`, a session that never
  // logged in.
  std::optional<std::string> failure(bool login_required) const {
    std::lock_guard lock(mutex_);
    if (error_) return error_;
    if (login_required && !logged_in_)
      return std::string("the session ended before the login succeeded");
    return std::nullopt;
  }

 private:
  void fail_prompt(std::unique_lock<std::mutex>& lock) {
    awaiting_ = false;
    if (!error_) error_ = std::string(kNoInputForPrompt);
    auto close = close_;
    if (!close) close_pending_ = true;
    lock.unlock();
    if (close) close();
  }

  mutable std::mutex mutex_;
  std::function<void()> close_;
  bool close_pending_ = false;
  bool logged_in_ = false;
  bool awaiting_ = false;
  bool input_open_ = true;
  std::optional<std::string> error_;
};

}  // namespace headless
