#pragma once

// Marked error texts of the Wayland capture path: "wl-stage:" + stage + ":" + category + ":" +
// detail. Callers further up recognise the prefix and tell which step failed and why.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace pixora::wayland {

inline constexpr std::string_view kStagePrefix = "wl-stage:";

// Whether `text` is a marked stage error text.
bool is_stage_error_text(std::string_view text);

// The detail as it goes into a marked text: control characters (below 32, 127..159) become
// blanks, braces are dropped, at most 200 characters are kept, then white space is trimmed.
// Bytes that are not UTF-8 count as one character each and are kept as U+FFFD.
std::string clean_stage_detail(std::string_view detail);

// The marked text for a stage, a category and a detail (cleaned).
std::string stage_error_text(std::string_view stage, std::string_view category,
                             std::string_view detail);
base::Error wl_stage_error(std::string_view stage, std::string_view category,
                           std::string_view detail);

// A D-Bus failure: the error name (absent for a local failure such as a time-out of our own)
// and its message.
struct DBusFailure {
  std::optional<std::string> name;
  std::optional<std::string> message;
};

// "unsupported" for UnknownMethod/UnknownInterface, "dbus" otherwise.
std::string dbus_failure_category(const DBusFailure& failure);
// "name: message", the name alone, the message alone or nothing; texts that are not UTF-8
// count as absent.
std::string dbus_failure_detail(const DBusFailure& failure);
base::Error portal_stage_error(std::string_view stage, const DBusFailure& failure);

// The category and detail of a portal Response code other than 0.
struct ResponseCategory {
  std::string category;
  std::string detail;
};
ResponseCategory response_code_category(std::uint32_t code);

// A portal step's own failure under the stage recorded at that moment: marked texts pass
// unchanged, anything else becomes category "internal" with the text as detail.
std::string wrap_step_failure(std::string_view text, std::string_view stage);

// The first error of one portal request; later ones are dropped.
class FirstErrorSlot {
 public:
  void record(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace pixora::wayland
