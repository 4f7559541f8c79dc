/*
 * Builds and recognises the marked error texts that say which capture step failed. D-Bus failures
 * and portal response codes are first reduced to a category and a detail; stage_error_text then
 * joins them with the stage and cleans the detail on the way. Text that already carries the mark
 * passes through wrap_step_failure unchanged, so the step that failed first stays named.
 * FirstErrorSlot keeps one such text across threads.
 */
#include "libs/pixora/src/wayland/stage_error.h"

#include <fmt/format.h>
#include <glib.h>

namespace pixora::wayland {
namespace {

constexpr std::size_t kMaxDetailChars = 200;

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append_utf8(std::u32string_view in, std::string& out) {
  for (char32_t c : in) {
    // g_unichar_to_utf8 writes up to 6 bytes and no terminator, so the returned length decides
    // what is appended.
    char buf[6];
    const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool is_stage_error_text(std::string_view text) { return text.starts_with(kStagePrefix); }

std::string clean_stage_detail(std::string_view detail) {
  std::u32string kept;
  const char* p = detail.data();
  const char* end = detail.data() + detail.size();
  // The limit counts kept characters, so dropped braces use none of it. Blanks at the start do: 5
  // blanks and 300 letters give 200 kept characters, and 195 after trimming.
  while (p < end && kept.size() < kMaxDetailChars) {
    char32_t c;
    const gunichar u = g_utf8_get_char_validated(p, end - p);
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
      c = 0xFFFD;
      // Advancing one byte lets decoding pick up again at the next valid character. A three-byte
      // character cut after two bytes therefore yields two U+FFFD.
      ++p;
    } else {
      c = u;
      p = g_utf8_next_char(p);
    }
    if (c < 32 || (c >= 127 && c <= 159)) c = U' ';
    if (c == U'{' || c == U'}') continue;
    kept.push_back(c);
  }
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && is_unicode_space(kept[first])) ++first;
  while (last > first && is_unicode_space(kept[last - 1])) --last;
  std::string out;
  append_utf8(std::u32string_view(kept).substr(first, last - first), out);
  return out;
}

// Only the detail is cleaned; stage and category go in as given and should hold no colon. Colons
// in the detail survive, so a reader must split off just the leading fields.
std::string stage_error_text(std::string_view stage, std::string_view category,
                             std::string_view detail) {
  return fmt::format("{}{}:{}:{}", kStagePrefix, stage, category, clean_stage_detail(detail));
}

base::Error wl_stage_error(std::string_view stage, std::string_view category,
                           std::string_view detail) {
  return base::Error(stage_error_text(stage, category, detail));
}

namespace {
// Treats invalid UTF-8 like a missing text, but a present, empty text stays present; callers that
// care test for emptiness themselves.
std::optional<std::string> valid_text(const std::optional<std::string>& text) {
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
    return std::nullopt;
  }
  return text;
}
}  // namespace

// Only the error name decides; a message that mentions an unknown method still gives "dbus".
std::string dbus_failure_category(const DBusFailure& failure) {
  const auto name = valid_text(failure.name);
  if (name && (*name == "org.freedesktop.DBus.Error.UnknownMethod" ||
               *name == "org.freedesktop.DBus.Error.UnknownInterface")) {
    return "unsupported";
  }
  return "dbus";
}

std::string dbus_failure_detail(const DBusFailure& failure) {
  const auto name = valid_text(failure.name);
  const auto message = valid_text(failure.message);
  const bool has_name = name && !name->empty();
  const bool has_message = message && !message->empty();
  if (has_name && has_message) return *name + ": " + *message;
  if (has_name) return *name;
  if (message) return *message;
  return {};
}

base::Error portal_stage_error(std::string_view stage, const DBusFailure& failure) {
  return wl_stage_error(stage, dbus_failure_category(failure), dbus_failure_detail(failure));
}

// Callers handle 0 beforehand: here it would come out as "portal-error" with detail "0".
ResponseCategory response_code_category(std::uint32_t code) {
  if (code == 1) return {"declined", ""};
  if (code == 2) return {"ended", ""};
  return {"portal-error", std::to_string(code)};
}

std::string wrap_step_failure(std::string_view text, std::string_view stage) {
  if (is_stage_error_text(text)) return std::string(text);
  return stage_error_text(stage, "internal", text);
}

void FirstErrorSlot::record(std::string text) {
  std::lock_guard lock(mutex_);
  // The test and the assignment share one lock, so two threads cannot both find the slot free. An
  // empty text fills it as well.
  if (!text_) text_ = std::move(text);
}

std::optional<std::string> FirstErrorSlot::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace pixora::wayland
