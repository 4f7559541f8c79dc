#pragma once

// The XTest keyboard context: its own X connection, fixed key codes sent as fake key events, and
// any Unicode character typed through the XKB keymap or a spare key code bound to its keysym.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct xkb_context;
struct xkb_keymap;

namespace keyvane {

class XTestKeyboard {
 public:
  // Connects to the default display (or `display`); none when there is no display, no XTest or
  // no readable keymap (everything taken is released).
  static std::unique_ptr<XTestKeyboard> open(const char* display = nullptr);
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  // One fake key event and a sync; false when the server rejected it.
  bool key(std::uint8_t keycode, bool down);
  // Presses (modifiers first) or releases (key code first) a character; false when it cannot be
  // typed.
  bool character(char32_t c, bool down);
  // Gives every bound spare key code back (no symbol) and forgets the bindings.
  void clear_bindings();

  const std::vector<std::uint8_t>& spare_keycodes() const { return spare_; }
  // Key codes currently bound to a keysym, for tests.
  std::size_t binding_count() const { return bound_.size(); }

 private:
  struct Entry {
    std::uint32_t keysym = 0;
    std::uint32_t mask = 0;
    std::uint8_t keycode = 0;
  };
  struct Pressed {
    std::uint8_t keycode = 0;
    std::vector<std::uint8_t> modifiers;
  };

  XTestKeyboard() = default;
  bool sync();
  int active_group();
  std::optional<std::uint8_t> keycode_for_keysym(std::uint32_t keysym, int group);
  std::vector<std::uint8_t> modifier_keys(std::uint32_t mask) const;
  // Lets go of a press: the key code, then its modifiers in reverse; false when one failed.
  bool release(const Pressed& p);

  xcb_connection_t* connection_ = nullptr;
  ::xkb_context* xkb_ = nullptr;
  ::xkb_keymap* keymap_ = nullptr;
  std::int32_t device_ = -1;
  std::uint8_t min_keycode_ = 8;
  std::uint8_t max_keycode_ = 255;
  std::vector<std::uint8_t> spare_;
  std::array<std::map<char32_t, Entry>, 4> groups_;
  // For each of the 8 modifiers, the key codes that set it.
  std::array<std::vector<std::uint8_t>, 8> modifier_map_;
  int screen_ = 0;
  // keysym -> spare key code bound to it; the group the bindings were made in.
  std::map<std::uint32_t, std::uint8_t> bound_;
  std::size_t next_spare_ = 0;
  int bound_group_ = -1;
  // What a press of each character did, so its release undoes exactly that.
  std::map<char32_t, Pressed> pressed_;
};

}  // namespace keyvane
